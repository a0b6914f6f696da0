// Fuzz harness: a compound file read as a Word, Excel and PowerPoint file.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/office/blocks.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin_viewer::office;
  for (const char* ext : {"doc", "xls", "ppt"}) {
    auto r = parse(ext, {data, size});
    if (auto* b = std::get_if<Blocks>(&r); b && b->size() > MAX_BLOCKS) return 1;
  }
  return 0;
}
