// Decoded pictures: format recognition from the content, the decoders of
// the ordinary formats, their size and memory limits, and the turns and
// flips that orientation tags ask for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quorlin_viewer {

// Non-premultiplied 8-bit RGBA, rows from the top, no padding.
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Limits for any picture a decoder is asked to make: the sides, and the
// bytes of its RGBA pixels (also the budget of a decoder's own buffers).
constexpr uint32_t MAX_SIDE = 16384;
constexpr uint64_t MAX_PICTURE_BYTES = 512ull << 20;

// True when a picture of w × h fits both limits (and is not empty).
bool fits(uint64_t w, uint64_t h);

// A blank (transparent black) picture of w × h; none when it does not fit.
std::optional<Picture> blank_picture(uint64_t w, uint64_t h);

// Recognises the format from the first bytes and decodes it in this
// process: PNG, JPEG, GIF (first frame), BMP, ICO, TIFF and WebP. None when
// the format is unknown, the file is damaged or a limit is exceeded.
std::optional<Picture> decode_picture(std::span<const uint8_t> bytes);

// The same in a child process with a time and memory limit, so that a
// decoder fault or a runaway file cannot take the viewer with it.
std::optional<Picture> decode_picture_isolated(std::span<const uint8_t> bytes);

// Runs any picture-making work in such a child.
std::optional<Picture> isolated_picture(const std::function<std::optional<Picture>()>& work);

// Applies an orientation value as EXIF and TIFF number it (1 normal, 2 flip
// horizontally, 3 rotate 180°, 4 flip vertically, 5 transpose, 6 rotate
// 90° clockwise, 7 transverse, 8 rotate 270°); other values change nothing.
Picture orient(Picture p, int orientation);

// The decoders behind decode_picture, each given bytes of its own format.
namespace codec {
std::optional<Picture> png(std::span<const uint8_t> bytes);
std::optional<Picture> jpeg(std::span<const uint8_t> bytes);
std::optional<Picture> gif(std::span<const uint8_t> bytes);
std::optional<Picture> bmp(std::span<const uint8_t> bytes);
std::optional<Picture> ico(std::span<const uint8_t> bytes);
std::optional<Picture> tiff(std::span<const uint8_t> bytes);
std::optional<Picture> webp(std::span<const uint8_t> bytes);
}  // namespace codec

}  // namespace quorlin_viewer
