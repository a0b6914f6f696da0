// Encoding detection and decoding for the text preview, and hex dump rows.
#include "quorlin-viewer/text.hpp"

#include <fmt/format.h>

namespace quorlin_viewer {
namespace {

constexpr uint16_t kBad = 0xFFFD;

// Windows-1251 from 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F.
constexpr std::array<uint16_t, 64> kCp1251High{
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, kBad,    0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Windows-1252 from 0x80 to 0x9F; everything else equals Latin-1.
constexpr std::array<uint16_t, 32> kCp1252High{
    0x20AC, kBad,    0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, kBad,    0x017D, kBad,    kBad,    0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, kBad,    0x017E, 0x0178};

uint32_t cp1251(uint8_t b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410 + (b - 0xC0);
  return kCp1251High[b - 0x80];
}

uint32_t cp1252(uint8_t b) {
  if (b >= 0x80 && b < 0xA0) return kCp1252High[b - 0x80];
  return b;
}

std::string decode_utf8(std::span<const uint8_t> b) {
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) b = b.subspan(3);
  return lossy_utf8({reinterpret_cast<const char*>(b.data()), b.size()});
}

std::string decode_utf16(std::span<const uint8_t> b, bool big) {
  // Leading byte-order marks are not text.
  while (b.size() >= 2 && (big ? (b[0] == 0xFE && b[1] == 0xFF) : (b[0] == 0xFF && b[1] == 0xFE))) b = b.subspan(2);
  return quorlin_ui::utf16_to_utf8(b, big);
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
  constexpr std::array<std::string_view, 6> kLabels{"UTF-8",   "UTF-16LE",     "UTF-16BE",
                                                   "Latin-1", "Windows-1251", "Windows-1252"};
  return kLabels[static_cast<size_t>(e)];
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
