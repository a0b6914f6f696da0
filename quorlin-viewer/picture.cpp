// Format recognition, the limits every decoder keeps, the isolated decode
// and the orientation turns.
#include "quorlin-viewer/picture.hpp"

#include <cstring>
#include <string_view>

#include "quorlin-viewer/isolate.hpp"

namespace quorlin_viewer {
namespace {

bool starts(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

using Decoder = std::optional<Picture> (*)(std::span<const uint8_t>);

Decoder recognise(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv)) return codec::png;
  if (starts(b, "\xFF\xD8\xFF"sv)) return codec::jpeg;
  if (starts(b, "GIF87a"sv) || starts(b, "GIF89a"sv)) return codec::gif;
  if (starts(b, "BM"sv)) return codec::bmp;
  if (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) return codec::tiff;
  if (starts(b, "RIFF"sv) && starts(b, "WEBP"sv, 8)) return codec::webp;
  // Icon directories: reserved 0, type 1, at least one entry.
  if (starts(b, "\0\0\1\0"sv) && b.size() >= 6 && (b[4] | b[5]) != 0) return codec::ico;
  return nullptr;
}

}  // namespace

bool fits(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= MAX_SIDE && h <= MAX_SIDE && w * h * 4 <= MAX_PICTURE_BYTES;
}

std::optional<Picture> blank_picture(uint64_t w, uint64_t h) {
  if (!fits(w, h)) return std::nullopt;
  Picture p;
  p.width = static_cast<uint32_t>(w);
  p.height = static_cast<uint32_t>(h);
  p.rgba.assign(w * h * 4, 0);
  return p;
}

std::optional<Picture> decode_picture(std::span<const uint8_t> bytes) {
  Decoder d = recognise(bytes);
  if (!d) return std::nullopt;
  auto p = d(bytes);
  if (!p || !fits(p->width, p->height) || p->rgba.size() != uint64_t{p->width} * p->height * 4) return std::nullopt;
  return p;
}

namespace {

// The head carries the size; the body the pixels.
std::optional<Parcel> picture_parcel(std::optional<Picture> p) {
  if (!p) return std::nullopt;
  Parcel out;
  uint32_t size[2] = {p->width, p->height};
  out.head.resize(sizeof size);
  std::memcpy(out.head.data(), size, sizeof size);
  out.body = std::move(p->rgba);
  return out;
}

std::optional<Picture> parcel_picture(std::optional<Parcel> parcel) {
  if (!parcel || parcel->head.size() != 8) return std::nullopt;
  uint32_t size[2];
  std::memcpy(size, parcel->head.data(), sizeof size);
  if (!fits(size[0], size[1]) || parcel->body.size() != uint64_t{size[0]} * size[1] * 4) return std::nullopt;
  return Picture{size[0], size[1], std::move(parcel->body)};
}

ChildLimits picture_limits() {
  // The pixels, a decoder's own buffers of the same order, and headroom.
  return ChildLimits{MAX_PICTURE_BYTES, 3 * MAX_PICTURE_BYTES, 120};
}

}  // namespace

std::optional<Picture> isolated_picture(const std::function<std::optional<Picture>()>& work) {
  return parcel_picture(run_isolated([&] { return picture_parcel(work()); }, picture_limits()));
}

std::optional<Picture> decode_picture_isolated(std::span<const uint8_t> bytes) {
  return isolated_picture([&] { return decode_picture(bytes); });
}

Picture orient(Picture p, int orientation) {
  if (orientation < 2 || orientation > 8) return p;
  const uint32_t w = p.width, h = p.height;
  const bool swap = orientation >= 5;
  Picture out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(p.rgba.size());
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t nx = x, ny = y;
      switch (orientation) {
        case 2: nx = w - 1 - x; break;
        case 3: nx = w - 1 - x; ny = h - 1 - y; break;
        case 4: ny = h - 1 - y; break;
        case 5: nx = y; ny = x; break;
        case 6: nx = h - 1 - y; ny = x; break;
        case 7: nx = h - 1 - y; ny = w - 1 - x; break;
        case 8: nx = y; ny = w - 1 - x; break;
      }
      std::memcpy(&out.rgba[(uint64_t{ny} * out.width + nx) * 4], &p.rgba[(uint64_t{y} * w + x) * 4], 4);
    }
  }
  return out;
}

}  // namespace quorlin_viewer
