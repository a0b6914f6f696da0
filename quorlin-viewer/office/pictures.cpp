// The picture gate: raster signatures, metafiles rendered to PNG, and the
// program-wide picture numbers.
#include "quorlin-viewer/office/pictures.hpp"

#include <cstring>

namespace quorlin_viewer::office {

// Lets a document picture through only when its leading bytes match a known raster signature.
// pic() is the way in: a metafile is first rendered to PNG, the outcome passes the same signature
// test as other input, and only then does it get a shared buffer and a number. The counter is
// atomic, so pictures made on several threads still get distinct numbers.
std::atomic<uint64_t> NEXT_PIC{0};

namespace {

bool starts(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

bool is_raster(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  if (starts(b, "\x89PNG\r\n\x1a\n"sv) || starts(b, "\xFF\xD8\xFF"sv) || starts(b, "GIF87a") ||
      starts(b, "GIF89a"))
    return true;
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return true;
  // The sv suffix keeps zero bytes in a signature. A plain literal would end at the first one,
  // leaving the signature that starts with zero empty, and an empty signature matches anything.
  if (starts(b, "MM\x00\x2A"sv) || starts(b, "II\x2A\x00"sv) || starts(b, "DDS ") || starts(b, "BM") ||
      starts(b, "\x00\x00\x01\x00"sv) || starts(b, "#?RADIANCE"))
    return true;
  if (starts(b, "\x00\x00"sv) && starts(b, "ftypavif", 4)) return true;
  if (starts(b, "\x76\x2F\x31\x01"sv) || starts(b, "qoif") || starts(b, "farbfeld")) return true;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return true;
  return false;
}

namespace metafile {

bool is_metafile(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
  };
  if (b.size() >= 44 && u32(0) == 1 && u32(40) == 0x464D4520) return true;
  if (u32(0) == 0x9AC6CDD7) return true;
  return (b[0] == 1 || b[0] == 2) && b[1] == 0 && b[2] == 9 && b[3] == 0;
}

}  // namespace metafile

std::optional<Pic> pic(std::vector<uint8_t> bytes) {
  if (metafile::is_metafile(bytes)) {
    auto png = metafile::to_png(bytes);
    if (!png) return std::nullopt;
    bytes = std::move(*png);
  }
  if (!is_raster(bytes)) return std::nullopt;
  Pic p;
  // Taken last, so a rejected picture uses up no number.
  p.id = NEXT_PIC.fetch_add(1);
  p.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return p;
}

}  // namespace quorlin_viewer::office
