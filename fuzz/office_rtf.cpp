// Fuzz harness: RTF text and its lines.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/office/blocks.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin_viewer::office;
  auto r = parse("rtf", {data, size});
  auto* b = std::get_if<Blocks>(&r);
  return b && b->size() <= MAX_BLOCKS ? 0 : 1;
}
