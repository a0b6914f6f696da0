// Character classes shared by the parts of text detection.
#pragma once

#include <cstdint>
#include <span>

namespace quorlin::recover::text::detail {

inline bool control_byte(uint32_t c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1E); }
inline bool control_unit(uint32_t u, bool utf16) {
  if (!utf16 || u < 0x100) return control_byte(u & 0xFF) && u < 0x100;
  uint32_t h = u >> 8;
  return (h >= 0x34 && h <= 0x4D) || (h >= 0xA0 && h <= 0xAB) || (h >= 0xD8 && h <= 0xFD);
}
inline bool separator(uint32_t u, bool utf16) {
  switch (u) {
    case 9:
    case 10:
    case 13:
    case ' ':
    case '"':
    case '!':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?': return true;
    default:
      return utf16 && (u == 0x3000 || u == 0x3001 || u == 0x3002 || u == 0x30FB || u == 0xFF0C || u == 0xFF1A ||
                       u == 0xFF1B);
  }
}

inline uint32_t le32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace quorlin::recover::text::detail
