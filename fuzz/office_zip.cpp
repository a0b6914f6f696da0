// Fuzz harness: a document package read as each of the zipped-XML kinds.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/office/blocks.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin_viewer::office;
  for (const char* ext : {"docx", "xlsx", "pptx", "odt"}) {
    auto r = parse(ext, {data, size});
    if (auto* b = std::get_if<Blocks>(&r); b && b->size() > MAX_BLOCKS) return 1;
  }
  return 0;
}
