// WebP (lossy and lossless stills) through libwebp, decoded into a buffer
// made after the size is checked.
#include <webp/decode.h>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {

std::optional<Picture> webp(std::span<const uint8_t> bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
  auto pic = blank_picture(static_cast<uint64_t>(std::max(w, 0)), static_cast<uint64_t>(std::max(h, 0)));
  if (!pic) return std::nullopt;
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), pic->rgba.data(), pic->rgba.size(), w * 4)) {
    return std::nullopt;
  }
  return pic;
}

}  // namespace quorlin_viewer::codec
