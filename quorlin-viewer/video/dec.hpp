// Video decoders behind one interface, and planar YUV to RGBA.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quorlin-viewer/video/source.hpp"

namespace quorlin_viewer::video {

// One displayable picture: RGBA, rows top to bottom, alpha 255.
struct Pic {
  std::optional<double> pts;
  std::vector<uint8_t> rgba;
  uint64_t width = 0, height = 0;
};

class Dec {
 public:
  virtual ~Dec() = default;
  // Decodes one packet, appending any finished pictures.
  virtual void decode(Pkt pkt, std::vector<Pic>& out) = 0;
  // Appends the pictures still held at the end of the stream.
  virtual void flush(std::vector<Pic>& out) = 0;
};

// A decoder for the source's codec; none when it cannot be made.
std::unique_ptr<Dec> decoder(const Source& src);

// BT.601 limited range, in integers; samples beyond a plane count as black
// luma and neutral chroma.
std::vector<uint8_t> yuv_rgba(size_t width, size_t height, std::span<const uint8_t> y, size_t y_stride,
                              std::span<const uint8_t> u, std::span<const uint8_t> v, size_t c_stride,
                              unsigned hshift, unsigned vshift);

namespace codecs {
std::unique_ptr<Dec> h264(const Source& src);
// The container library's decoders (HEVC, MPEG-1/2, MPEG-4 Part 2,
// MS-MPEG4, VP8, VP9, WMV).
std::unique_ptr<Dec> av(const Source& src);
}  // namespace codecs

}  // namespace quorlin_viewer::video

namespace quorlin_viewer::media {
// A Motion JPEG frame completed with the standard Huffman tables when it
// has none.
std::optional<std::vector<uint8_t>> with_dht(std::span<const uint8_t> jpeg);
}  // namespace quorlin_viewer::media
