// UTF-8 and UTF-16 for the window programs (the viewer, the report window
// and the asset bundle), which share no code with the engine: one encoder,
// one decoder of well-formed sequences with the maximal-subpart rule for
// broken ones, and UTF-16 in either byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlin_ui {

inline constexpr uint32_t kReplacement = 0xFFFD;

// Appends cp as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed sequence at the start of `b` (0 when it is not
// one), following the Unicode table of well-formed byte sequences. `bad`
// gets the length of the maximal invalid subpart otherwise, which one
// U+FFFD replaces.
inline size_t utf8_seq(std::span<const uint8_t> b, size_t& bad) {
  bad = 1;
  if (b.empty()) return 0;
  const uint8_t c = b[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (i >= b.size() || b[i] < l || b[i] > h) {
      bad = i;
      return 0;
    }
  }
  return len;
}

inline bool valid_utf8(std::span<const uint8_t> b) {
  for (size_t i = 0, bad = 0; i < b.size();) {
    const size_t len = utf8_seq(b.subspan(i), bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The bytes with every broken sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, bad = 0; i < b.size();) {
    const size_t len = utf8_seq(b.subspan(i), bad);
    if (len == 0) {
      append_utf8(out, kReplacement);
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// UTF-16 bytes (a trailing odd byte ignored) as UTF-8; a pair of
// surrogates is one character, a lone surrogate U+FFFD.
inline std::string utf16_to_utf8(std::span<const uint8_t> b, bool big_endian) {
  std::string out;
  out.reserve(b.size());
  const size_t units = b.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    const uint32_t x = b[2 * k], y = b[2 * k + 1];
    return big_endian ? (x << 8 | y) : (y << 8 | x);
  };
  for (size_t i = 0; i < units; ++i) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const uint32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

}  // namespace quorlin_ui
