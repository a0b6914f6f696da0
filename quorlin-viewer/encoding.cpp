// Encoding detection and decoding for the text preview, and hex dump rows.
#include "quorlin-viewer/text.hpp"

#include <fmt/format.h>

namespace quorlin_viewer {
namespace {

constexpr uint16_t BAD = 0xFFFD;

// Windows-1251 from 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F.
constexpr std::array<uint16_t, 64> CP1251_HIGH{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, BAD,    0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Windows-1252 from 0x80 to 0x9F; everything else equals Latin-1.
constexpr std::array<uint16_t, 32> CP1252_HIGH{
    0x20AC, BAD,    0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, BAD,    0x017D, BAD,    BAD,    0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, BAD,    0x017E, 0x0178};

uint32_t cp1251(uint8_t b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return CP1251_HIGH[b - 0x80];
}

uint32_t cp1252(uint8_t b) {
  if (b >= 0x80 && b < 0xA0) return CP1252_HIGH[b - 0x80];
  return b;
}

// Length of the well-formed sequence at p (0 when it is not), following
// the Unicode table of well-formed byte sequences; `*cp` gets the value.
// `*bad` gets the length of the maximal invalid subpart otherwise.
size_t utf8_seq(const uint8_t* p, size_t n, uint32_t* cp, size_t* bad) {
  uint8_t b = p[0];
  *bad = 1;
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  uint32_t v = b & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    uint8_t c = i < n ? p[i] : 0;
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (i >= n || c < l || c > h) {
      *bad = i;
      return 0;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return len;
}

std::string decode_utf8(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) b = b.subspan(3);
  return lossy_utf8({reinterpret_cast<const char*>(b.data()), b.size()});
}

std::string decode_utf16(std::span<const uint8_t> b, bool big) {
  std::string out;
  out.reserve(b.size());
  size_t units = b.size() / 2, i = 0;
  auto unit = [&](size_t k) -> uint32_t {
    uint8_t x = b[2 * k], y = b[2 * k + 1];
    return big ? (x << 8 | y) : (y << 8 | x);
  };
  while (i < units && unit(i) == 0xFEFF) ++i;
  for (; i < units; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? BAD : u);
  }
  return out;
}

template <class Map>
std::string decode_single(std::span<const uint8_t> b, Map map) {
  std::string out;
  out.reserve(b.size());
  for (uint8_t c : b) append_utf8(out, map(c));
  return out;
}

}  // namespace

std::string_view label(Enc e) {
  constexpr std::array<std::string_view, 6> LABELS{"UTF-8",   "UTF-16LE",     "UTF-16BE",
                                                   "Latin-1", "Windows-1251", "Windows-1252"};
  return LABELS[static_cast<size_t>(e)];
}

bool valid_utf8(std::span<const uint8_t> b) {
  size_t i = 0, n = b.size();
  while (i < n) {
    if (b[i] < 0x80) {  // fast path for ASCII runs
      ++i;
      continue;
    }
    uint32_t cp;
    size_t bad;
    size_t len = utf8_seq(b.data() + i, n - i, &cp, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  auto p = reinterpret_cast<const uint8_t*>(s.data());
  size_t i = 0, n = s.size();
  std::string out;
  out.reserve(n);
  while (i < n) {
    uint32_t cp;
    size_t bad;
    size_t len = utf8_seq(p + i, n - i, &cp, &bad);
    if (len == 0) {
      append_utf8(out, BAD);
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace enc {

Enc detect(std::span<const uint8_t> b) {
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return Enc::Utf16Le;
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return Enc::Utf16Be;
  size_t n = std::min<size_t>(b.size(), 4096), odd = 0, even = 0;
  for (size_t i = 0; i < n; ++i) {
    if (b[i] == 0) ++(i % 2 ? odd : even);
  }
  if (3 * odd > n) return Enc::Utf16Le;
  if (3 * even > n) return Enc::Utf16Be;
  return valid_utf8(b) ? Enc::Utf8 : Enc::Latin1;
}

std::string decode(Enc e, std::span<const uint8_t> b) {
  switch (e) {
    case Enc::Utf8: return decode_utf8(b);
    case Enc::Utf16Le: return decode_utf16(b, false);
    case Enc::Utf16Be: return decode_utf16(b, true);
    case Enc::Latin1: return decode_single(b, [](uint8_t c) { return uint32_t{c}; });
    case Enc::Windows1251: return decode_single(b, cp1251);
    case Enc::Windows1252: return decode_single(b, cp1252);
  }
  return {};
}

}  // namespace enc

std::string hex_line(uint64_t offset, std::span<const uint8_t> b) {
  if (b.size() > 16) b = b.first(16);
  std::string out = fmt::format("{:08X}  ", offset);
  for (size_t j = 0; j < 16; ++j) {
    out += j < b.size() ? fmt::format("{:02X} ", b[j]) : std::string("   ");
    if (j == 7) out += ' ';
  }
  out += " |";
  for (uint8_t c : b) out += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
  out += '|';
  return out;
}

}  // namespace quorlin_viewer
