// BMP and ICO: our own reader of device-independent bitmaps (core, info
// and V4/V5 headers; 1, 2, 4, 8, 16, 24 and 32 bits; uncompressed, RLE4,
// RLE8 and bit fields), and of icon directories whose entries are such
// bitmaps (with their transparency mask) or PNG files. Every field is read
// through bounds checks; sizes are checked against the picture limits
// before any buffer is made.
#include <bit>
#include <cstring>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {
namespace {

struct Reader {
  std::span<const uint8_t> b;
  bool ok = true;
  uint32_t u8(uint64_t at) {
    if (at >= b.size()) return ok = false, 0;
    return b[at];
  }
  uint32_t u16(uint64_t at) { return u8(at) | u8(at + 1) << 8; }
  uint32_t u32(uint64_t at) { return u16(at) | u16(at + 2) << 16; }
};

struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Channel(uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t get(uint32_t v, uint8_t none) const {
    if (!mask) return none;
    uint64_t x = (v & mask) >> shift;
    return static_cast<uint8_t>((x * 255 + max / 2) / max);
  }
};

struct Dib {
  int64_t width = 0, height = 0;  // height of the colour image, positive
  bool top_down = false;
  uint32_t bpp = 0, compression = 0;
  Channel r, g, b, a;
  std::vector<uint8_t> palette;  // RGBA entries
};

constexpr uint32_t RGB = 0, RLE8 = 1, RLE4 = 2, BITFIELDS = 3, ALPHABITFIELDS = 6;

// Reads the header at the start of `b`; returns where the palette ends.
std::optional<uint64_t> read_header(Reader& r, Dib& d, bool icon) {
  uint32_t hsize = r.u32(0);
  uint64_t at = hsize;
  int64_t h = 0;
  if (hsize == 12) {
    d.width = r.u16(4);
    h = static_cast<int16_t>(r.u16(6));
    d.bpp = r.u16(10);
  } else if (hsize >= 40 && hsize <= 256) {
    d.width = static_cast<int32_t>(r.u32(4));
    h = static_cast<int32_t>(r.u32(8));
    d.bpp = r.u16(14);
    d.compression = r.u32(16);
  } else {
    return std::nullopt;
  }
  if (h < 0) d.top_down = true, h = -h;
  if (icon) h /= 2;  // the colour image above the transparency mask
  d.height = h;
  if (!r.ok || d.width <= 0 || d.height <= 0 || !fits(static_cast<uint64_t>(d.width), static_cast<uint64_t>(d.height))) {
    return std::nullopt;
  }
  if (d.compression == BITFIELDS || d.compression == ALPHABITFIELDS) {
    // Masks sit in the larger headers, else right after the info header.
    uint64_t m = 40;
    if (hsize == 40) at += d.compression == ALPHABITFIELDS ? 16 : 12;
    d.r = Channel(r.u32(m));
    d.g = Channel(r.u32(m + 4));
    d.b = Channel(r.u32(m + 8));
    if (hsize >= 56 || d.compression == ALPHABITFIELDS) d.a = Channel(r.u32(m + 12));
    if (d.bpp != 16 && d.bpp != 32) return std::nullopt;
  } else if (d.bpp == 16) {
    d.r = Channel(0x7C00), d.g = Channel(0x03E0), d.b = Channel(0x001F);
  } else if (d.compression != RGB && d.compression != RLE8 && d.compression != RLE4) {
    return std::nullopt;
  }
  if (d.compression == RLE8 && d.bpp != 8) return std::nullopt;
  if (d.compression == RLE4 && d.bpp != 4) return std::nullopt;
  if (d.bpp <= 8) {
    if (d.bpp != 1 && d.bpp != 2 && d.bpp != 4 && d.bpp != 8) return std::nullopt;
    uint32_t used = hsize >= 40 ? r.u32(32) : 0;
    uint32_t n = used == 0 || used > (1u << d.bpp) ? 1u << d.bpp : used;
    uint32_t entry = hsize == 12 ? 3 : 4;
    d.palette.assign(size_t{1} << d.bpp << 2, 0);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t e = at + uint64_t{i} * entry;
      d.palette[i * 4] = static_cast<uint8_t>(r.u8(e + 2));
      d.palette[i * 4 + 1] = static_cast<uint8_t>(r.u8(e + 1));
      d.palette[i * 4 + 2] = static_cast<uint8_t>(r.u8(e));
      d.palette[i * 4 + 3] = 255;
    }
    at += uint64_t{n} * entry;
  } else if (d.bpp != 16 && d.bpp != 24 && d.bpp != 32) {
    return std::nullopt;
  }
  if (!r.ok) return std::nullopt;
  return at;
}

uint64_t stride(uint64_t width, uint32_t bpp) { return (width * bpp + 31) / 32 * 4; }

uint8_t* pixel(Picture& p, const Dib& d, uint64_t x, uint64_t y) {
  uint64_t row = d.top_down ? y : static_cast<uint64_t>(d.height) - 1 - y;
  return &p.rgba[(row * p.width + x) * 4];
}

void put_index(Picture& p, const Dib& d, uint64_t x, uint64_t y, uint32_t index) {
  std::memcpy(pixel(p, d, x, y), &d.palette[(index & ((1u << d.bpp) - 1)) * 4], 4);
}

bool uncompressed(Reader& r, uint64_t at, const Dib& d, Picture& p, bool icon) {
  uint64_t s = stride(static_cast<uint64_t>(d.width), d.bpp);
  if (at + s * static_cast<uint64_t>(d.height) > r.b.size()) return false;
  for (uint64_t y = 0; y < static_cast<uint64_t>(d.height); ++y) {
    const uint8_t* row = r.b.data() + at + y * s;
    for (uint64_t x = 0; x < static_cast<uint64_t>(d.width); ++x) {
      if (d.bpp <= 8) {
        uint64_t bit = x * d.bpp;
        uint32_t v = row[bit / 8] >> (8 - d.bpp - bit % 8);
        put_index(p, d, x, y, v);
        continue;
      }
      uint8_t* out = pixel(p, d, x, y);
      const uint8_t* in = row + x * (d.bpp / 8);
      if (d.bpp == 24 || (d.bpp == 32 && d.compression == RGB)) {
        // Plain 32-bit rows carry alpha only inside icons.
        out[0] = in[2], out[1] = in[1], out[2] = in[0];
        out[3] = d.bpp == 32 && icon ? in[3] : 255;
        continue;
      }
      uint32_t v = d.bpp == 16 ? uint32_t{in[0]} | uint32_t{in[1]} << 8
                               : uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
      out[0] = d.r.get(v, 0), out[1] = d.g.get(v, 0), out[2] = d.b.get(v, 0), out[3] = d.a.get(v, 255);
    }
  }
  return true;
}

// Run-length coded indices: runs, escapes for line end, picture end, a
// jump, and literal runs padded to 16 bits. Pixels never written stay
// transparent, as in a bitmap drawn with a jump.
bool run_length(Reader& r, uint64_t at, const Dib& d, Picture& p) {
  const uint64_t w = static_cast<uint64_t>(d.width), h = static_cast<uint64_t>(d.height);
  const bool four = d.compression == RLE4;
  uint64_t x = 0, y = 0;
  auto put = [&](uint32_t index) {
    if (x < w && y < h) put_index(p, d, x, y, index);
    ++x;
  };
  while (at + 1 < r.b.size() && y < h) {
    uint32_t n = r.b[at], v = r.b[at + 1];
    at += 2;
    if (n > 0) {
      for (uint32_t i = 0; i < n; ++i) put(four ? (i % 2 ? v & 15 : v >> 4) : v);
    } else if (v == 0) {
      x = 0, ++y;
    } else if (v == 1) {
      return true;
    } else if (v == 2) {
      if (at + 1 >= r.b.size()) return false;
      x += r.b[at], y += r.b[at + 1];
      at += 2;
    } else {
      uint64_t bytes = four ? (v + 1) / 2 : v;
      if (at + bytes > r.b.size()) return false;
      for (uint32_t i = 0; i < v; ++i) {
        uint32_t byte = r.b[at + (four ? i / 2 : i)];
        put(four ? (i % 2 ? byte & 15 : byte >> 4) : byte);
      }
      at += (bytes + 1) / 2 * 2;
    }
  }
  return y >= h;  // the codes ran out before the last row: a cut-off file
}

// The 1-bit mask after an icon's colour image: set bits are transparent.
void icon_mask(Reader& r, uint64_t at, const Dib& d, Picture& p) {
  uint64_t s = stride(static_cast<uint64_t>(d.width), 1);
  if (at + s * static_cast<uint64_t>(d.height) > r.b.size()) return;
  for (uint64_t y = 0; y < static_cast<uint64_t>(d.height); ++y) {
    for (uint64_t x = 0; x < static_cast<uint64_t>(d.width); ++x) {
      if (r.b[at + y * s + x / 8] >> (7 - x % 8) & 1) pixel(p, d, x, y)[3] = 0;
    }
  }
}

std::optional<Picture> dib(std::span<const uint8_t> b, std::optional<uint64_t> pixels_at, bool icon) {
  Reader r{b};
  Dib d;
  auto end = read_header(r, d, icon);
  if (!end) return std::nullopt;
  auto p = blank_picture(static_cast<uint64_t>(d.width), static_cast<uint64_t>(d.height));
  if (!p) return std::nullopt;
  uint64_t at = pixels_at.value_or(*end);
  bool ok = d.compression == RLE8 || d.compression == RLE4 ? run_length(r, at, d, *p) : uncompressed(r, at, d, *p, icon);
  if (!ok) return std::nullopt;
  if (icon && d.bpp < 32) icon_mask(r, at + stride(static_cast<uint64_t>(d.width), d.bpp) * static_cast<uint64_t>(d.height), d, *p);
  return p;
}

}  // namespace

std::optional<Picture> bmp(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint32_t off = r.u32(10);
  if (!r.ok || bytes.size() < 14 || off < 14) return std::nullopt;
  return dib(bytes.subspan(14), off - 14, false);
}

// The directory's largest entry (the first of equals) is shown.
std::optional<Picture> ico(std::span<const uint8_t> bytes) {
  Reader r{bytes};
  uint32_t count = r.u16(4);
  uint64_t best_area = 0;
  std::span<const uint8_t> best;
  for (uint32_t i = 0; i < count && r.ok; ++i) {
    uint64_t e = 6 + uint64_t{i} * 16;
    uint64_t w = r.u8(e) ? r.u8(e) : 256, h = r.u8(e + 1) ? r.u8(e + 1) : 256;
    uint64_t size = r.u32(e + 8), off = r.u32(e + 12);
    if (!r.ok) break;
    if (off >= bytes.size() || size > bytes.size() - off || w * h <= best_area) continue;
    best_area = w * h;
    best = bytes.subspan(off, size);
  }
  if (best.empty()) return std::nullopt;
  if (best.size() >= 8 && std::memcmp(best.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return png(best);
  return dib(best, std::nullopt, true);
}

}  // namespace quorlin_viewer::codec
