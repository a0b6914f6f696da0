// Text detection's statistics: the weights of a statistic's value, the
// line and word lengths, and the quick size check of a first block.
#include <algorithm>

#include "quorlin/recover/text.hpp"
#include "quorlin/recover/text/internal.hpp"

namespace quorlin::recover::text {

namespace {

using namespace detail;

constexpr uint32_t CR = 13, LF = 10;

#include "quorlin/recover/text/weights.inc"

}  // namespace

std::pair<uint16_t, uint16_t> ratio(uint32_t k, const Stats& s) {
  const uint32_t v = k < 12 ? s[k] : 0;
  switch (k) {
    case 2:
      if (v > 143) return {1, 5};
      return {kA2[v], uint16_t(v == 0 ? 45246 : v < 32 ? 200 : v < 136 ? 100 : 5)};
    case 3: {
      const bool spaces = s[1] > 0, repeats = s[4] > 0;
      if (spaces && repeats) {
        if (v <= 39) return {kA3a[v], uint16_t(v == 0 ? 15490 : v < 32 ? 120 : 45)};
        if (v == 256) return {1, 2681};
        if (v >= 337 && v <= 473) return {kA3b[v - 337], 45};
        if (v == 512) return {1, 21090};
        return {1, 45};
      }
      if (spaces) {
        if (v == 0) return {13466, 8723};
        if (v < 8) return {10, 90};
        return {uint16_t(v >= 337 && v <= 475 ? kA3c[v - 337] : 1), uint16_t(v == 512 ? 7381 : 90)};
      }
      const uint16_t b = repeats ? 47 : 76;
      if (v == 0) return {kA3d[0], uint16_t(repeats ? 13844 : 4619)};
      if (v == 256) return {1, uint16_t(repeats ? 3061 : 12414)};
      if (v == 512) return {1, uint16_t(repeats ? 24628 : 9527)};
      if (v <= 15) return {kA3d[v], b};
      return {1, b};
    }
    case 4:
      if (v == 0) return {1, 1};
      if (v == 512) return {1, 17356};
      if (v > 175) return {1, 20};
      return {kA4[v], uint16_t(v <= 7 ? kB4[v] : v < 48 ? 300 : v < 72 ? 100 : 20)};
    case 5:
      if (v > 55) return {1, uint16_t(v < 64 ? 10 : 1)};
      return {kA5[v], uint16_t(v == 0 ? 58114 : v < 8 ? 400 : v < 16 ? 300 : v < 32 ? 150 : 10)};
    case 6: return s[6] == 0 ? std::pair<uint16_t, uint16_t>{8, 1} : std::pair<uint16_t, uint16_t>{1, 1};
    case 9:
      if (v == 512) return {1, 1};
      if (v > 63) {
        int64_t t = 50 - int64_t(((uint64_t(v) * 55 - 3520) >> 6) / 7);
        return {uint16_t(std::max<int64_t>(t, 1)), uint16_t(v < 160 ? 70 : 3)};
      }
      if (v <= 7) return {kA9[v], kB9[v]};
      return {kA9[v], uint16_t(v < 48 ? 300 : 70)};
    case 10:
      if (v == 512) return {1, 1};
      if (v < 64) return {kA10[v], kB10[v]};
      if (v <= 71) return {1, kB10[v]};
      return {1, uint16_t(v < 128 ? 50 : 3)};
    case 11:
      if (v == 512) return {1, 1};
      if (v > 55) return {1, uint16_t(v < 128 ? 50 : 5)};
      return {kA11[v], kA11[v]};
    default: return {0, 0};
  }
}

void collect_ext(std::span<const uint32_t> units, bool utf16, Stats& s) {
  const uint64_t step = utf16 ? 2 : 1;
  struct Run {
    uint64_t start = 0, prev = 0, dev = 0, total = 0, count = 0;
    void end(uint64_t at) {
      if (at > start) {
        uint64_t len = at - start;
        dev += len > prev ? len - prev : prev - len;
        prev = len;
        total += len;
        ++count;
      }
    }
  } lines, words;
  bool seen[256] = {};
  uint32_t distinct = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    uint64_t pos = i * step;
    if (utf16 && !seen[(u >> 8) & 0xFF]) {
      seen[(u >> 8) & 0xFF] = true;
      ++distinct;
    }
    if (u == CR || u == LF) {
      lines.end(pos);
      lines.start = pos + step;
    }
    if (separator(u, utf16)) {
      words.end(pos);
      words.start = pos + step;
    }
  }
  const uint64_t end = units.size() * step;
  lines.end(end);
  words.end(end);
  s[7] = utf16 ? distinct : 0;
  s[8] = uint32_t(lines.count ? lines.total / lines.count : 0);
  s[9] = uint32_t(lines.count ? lines.dev / lines.count : 0);
  s[10] = uint32_t(words.count ? words.total / words.count : 0);
  s[11] = uint32_t(words.count ? words.dev / words.count : 0);
}

uint32_t fast_check_text_size(std::span<const uint8_t> b, uint64_t length) {
  length = std::min<uint64_t>(length, b.size());
  if (length < 4 || le32(b) == 0 || le32(b) == 0xFFFFFFFF) return 0;
  const uint64_t B8 = length / 64, B16 = length / 128;
  bool utf16 = false;
  if (length >= 8) {
    uint64_t c8 = 0, c16 = 0;
    bool decided = false;
    for (uint64_t g = 0; g < length / 8; ++g) {
      for (uint64_t i = 0; i < 8; ++i) c8 += control_byte(b[8 * g + i]);
      for (uint64_t i = 0; i < 4; ++i)
        c16 += control_unit(uint32_t(b[8 * g + 2 * i]) | uint32_t(b[8 * g + 2 * i + 1]) << 8, true);
      if (c8 > B8 || c16 > B16) {
        uint64_t z = b[8 * g + 7] == 0;
        utf16 = 2 * c16 + z < c8;
        decided = true;
        break;
      }
    }
    if (!decided) utf16 = c16 < c8;
  }
  if (!utf16) {
    uint64_t ctrl = 0, last = 0;
    for (uint64_t i = 0; i < length; ++i) {
      ctrl += control_byte(b[i]);
      if (ctrl > B8) {
        for (uint64_t j = i; j < length; ++j)
          if (b[j]) return 0;
        break;
      }
      if (b[i]) last = i + 1;
    }
    return uint32_t(std::min<uint64_t>(last, 0x7FFFFFFF));
  }
  const uint64_t n = length / 2;
  uint64_t ctrl = 0, last = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t u = uint32_t(b[2 * i]) | uint32_t(b[2 * i + 1]) << 8;
    ctrl += control_unit(u, true);
    if (ctrl > B16) {
      for (uint64_t j = 2 * i; j < 2 * n; ++j)
        if (b[j]) return 0;
      break;
    }
    if (u) last = 2 * (i + 1);
  }
  return last ? uint32_t(std::min<uint64_t>(last, 0x7FFFFFFF)) | 0x80000000u : 0;
}

}  // namespace quorlin::recover::text
