// Fuzz harness: camera-raw decoding (recognition, metadata, the embedded
// picture or the developed sensor data, orientation), in this process.
#include <cstddef>
#include <cstdint>

#include "quorlin-viewer/raw.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto pic = quorlin_viewer::raw::decode({data, size});
  return pic && !quorlin_viewer::fits(pic->width, pic->height) ? 1 : 0;
}
