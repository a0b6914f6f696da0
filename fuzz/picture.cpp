// Fuzz harness: the viewer's picture decoding as `load` calls it (format
// recognition, then the decoder), in this process so that the sanitizers
// see every decoder.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/picture.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto pic = quorlin_viewer::decode_picture({data, size});
  return pic && !quorlin_viewer::fits(pic->width, pic->height) ? 1 : 0;
}
