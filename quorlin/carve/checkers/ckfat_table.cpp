// FAT-table recognisers: whether a run of sectors holds FAT entries, of
// which width, and which entry number its first entry has, judged by how
// the entries link to one another.
#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorlin/bytes.hpp"
#include "quorlin/carve/checkers/ckfat.hpp"

namespace quorlin::scan::ftscan::ckfat {

namespace {

// The entries of one width over the examined bytes; bytes past the
// available ones read as 0.
struct Entries {
  std::span<const uint8_t> b;
  size_t avail;
  uint32_t width;
  uint64_t n;
  uint8_t at(size_t i) const { return i < avail && i < b.size() ? b[i] : 0; }
  uint32_t get(uint64_t i) const {
    if (width == 12) {
      size_t o = size_t(i * 3 / 2);
      uint32_t w = at(o) | uint32_t(at(o + 1)) << 8;
      return (i & 1) ? w >> 4 : w & 0xFFF;
    }
    if (width == 16) return at(size_t(2 * i)) | uint32_t(at(size_t(2 * i + 1))) << 8;
    size_t o = size_t(4 * i);
    return (at(o) | uint32_t(at(o + 1)) << 8 | uint32_t(at(o + 2)) << 16 | uint32_t(at(o + 3)) << 24) & 0x0FFFFFFF;
  }
  uint32_t end_mark() const { return width == 12 ? 0xFF0 : width == 16 ? 0xFFF0 : 0x0FFFFFF0; }
};

struct Links {
  uint64_t marks = 0, backward = 0, same = 0, next = 0;
  void add(uint32_t p, uint32_t v, uint32_t end) {
    if (p >= end) ++marks;
    else if (p != 0) {
      backward += v < p;
      same += v == p;
      next += v == p + 1;
    }
  }
};

bool links_fail(const Links& l, uint64_t examined) {
  if (examined <= l.marks || l.next == 0) return true;
  if ((l.marks + l.next) * 100 / examined < 30) return true;
  if (l.next * 100 / (examined - l.marks) < 20) return true;
  return l.same * 100 / l.next > 5 || l.backward * 100 / l.next > 50;
}

// The dominant chain offset over the examined entries.
Rcg chains(const Entries& en, uint64_t examined, const Links& l) {
  std::vector<std::pair<int64_t, uint64_t>> tally;
  for (uint64_t i = 0; i < examined;) {
    uint32_t t = en.get(i);
    std::optional<int64_t> off;
    if (t > i) off = int64_t(t) - int64_t(i) - 1;
    uint64_t r = 0;
    uint64_t j = i + 1;
    while (j < en.n && en.get(j) == en.get(j - 1) + 1) {
      ++r;
      ++j;
    }
    if (j < en.n) ++r;
    if (r == 0) break;
    if (off && r != 1) {
      auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& p) { return p.first == *off; });
      if (it == tally.end()) tally.emplace_back(*off, r);
      else it->second += r;
    }
    i += r;
  }
  if (tally.empty()) return {};
  auto best = tally.begin();
  for (auto it = tally.begin(); it != tally.end(); ++it)
    if (it->second >= best->second) best = it;
  if (l.next == 0 || best->second * 100 / l.next < 50) return {};
  return Rcg{1, uint32_t(examined), en.width, uint32_t(best->first)};
}

// Whether any 16-bit half of the first 32 whole 32-bit words is one more
// than the half before it or two before it. The width guess below needs a
// 32-bit entry one more than the one before (so its low half is one more
// than the low half two halves back) or a 16-bit entry one more than the
// one before; without either it answers no, so this settles most sectors
// of other data without its branches. Four halves are compared at once in
// a 64-bit word, each with its own carry.
bool any_step(std::span<const uint8_t> b, size_t available) {
  constexpr uint64_t kOne = 0x0001000100010001, kTop = 0x8000800080008000;
  auto step_in = [](uint64_t x, uint64_t y) {
    const uint64_t next = ((y & ~kTop) + kOne) ^ (y & kTop);
    const uint64_t v = x ^ next;
    return ((v - kOne) & ~v & kTop) != 0;
  };
#if defined(__SSE2__)
  if (available >= 128) {
    // Eight halves at once: each vector of halves against the vectors one
    // and two halves back; the last vectors end at the 64th half.
    const auto* p = b.data();
    auto at = [&](size_t half) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * half)); };
    const __m128i one = _mm_set1_epi16(1);
    __m128i hit = _mm_setzero_si128();
    for (size_t i : {1u, 9u, 17u, 25u, 33u, 41u, 49u, 56u})
      hit = _mm_or_si128(hit, _mm_cmpeq_epi16(at(i), _mm_add_epi16(at(i - 1), one)));
    for (size_t i : {2u, 10u, 18u, 26u, 34u, 42u, 50u, 56u})
      hit = _mm_or_si128(hit, _mm_cmpeq_epi16(at(i), _mm_add_epi16(at(i - 2), one)));
    return _mm_movemask_epi8(hit) != 0;
  }
#endif
  if (available >= 128) {
    // Plain 8-byte loads: the bytes are known to be there.
    auto word = [&](size_t half) {
      uint64_t w;
      std::memcpy(&w, b.data() + 2 * half, 8);
      if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
      return w;
    };
    bool step = false;
    for (size_t i = 1; i < 61; i += 4) step |= step_in(word(i), word(i - 1));
    for (size_t i = 2; i < 61; i += 4) step |= step_in(word(i), word(i - 2));
    return step || step_in(word(60), word(59)) || step_in(word(60), word(58));
  }
  const size_t n = available / 4 * 2;
  for (size_t i = 1; i < n; ++i) {
    const uint16_t h = bytes::le16(b, 2 * i);
    if (h == uint16_t(bytes::le16(b, 2 * i - 2) + 1)) return true;
    if (i >= 2 && h == uint16_t(bytes::le16(b, 2 * i - 4) + 1)) return true;
  }
  return false;
}

}  // namespace

Rcg fat_rcg_bits(uint32_t w, std::span<const uint8_t> b, size_t available, size_t examined_bytes, bool strong) {
  Entries en{b, std::min(available, b.size()), w, 0};
  if (w == 12) en.n = examined_bytes * 2 < 6 ? 0 : examined_bytes * 2 / 3;
  else if (w == 16) en.n = examined_bytes < 4 ? 0 : examined_bytes / 2;
  else en.n = examined_bytes < 8 ? 0 : examined_bytes / 4;
  if (en.n == 0) return {};
  const uint32_t end = en.end_mark();
  Links l;
  if (w == 32) {
    for (uint64_t i = 1; i < en.n; ++i) l.add(en.get(i - 1), en.get(i), end);
    if (links_fail(l, en.n)) return {};
    return chains(en, en.n, l);
  }
  const uint64_t stages = w == 12 ? 3 * strong + 1 : strong + 1;
  const uint64_t per = w == 12 ? en.n >> (2 * strong) : en.n >> strong;
  uint64_t examined = 0, i = 1;
  for (uint64_t s = 0; s < stages; ++s) {
    const bool last = s + 1 == stages;
    const uint64_t stop = last ? en.n : std::min(en.n, (s + 1) * per);
    const uint64_t marks0 = l.marks, next0 = l.next;
    for (; i < stop; ++i) l.add(en.get(i - 1), en.get(i), end);
    if (s == 0 || l.next > next0 || l.marks > marks0) examined = stop;
    if (examined == 0) {
      if (last) return {};
      continue;
    }
    if ((l.marks + l.next) * 100 / examined < 30) return {};
    if (l.next == 0) {
      if (last) return {};
      continue;
    }
    if (examined <= l.marks) return {};
    if (l.next * 100 / (examined - l.marks) < 20) return {};
    if (l.same * 100 / l.next > 5 || l.backward * 100 / l.next > 50) return {};
  }
  return chains(en, examined, l);
}

namespace {

std::optional<FirstSector> first_sector_as(std::span<const uint8_t> s, uint32_t w) {
  const uint32_t n = w == 16 ? 256 : 341;
  const Entries en{s, 512, w, n};
  const uint32_t full = w == 16 ? 0xFFFF : 0xFFF, bad = full - 8, media = s[0];
  if ((media != 0xF0 && media < 0xF8) || en.get(0) != ((full & ~0xFFu) | media)) return std::nullopt;
  // FAT16 keeps two volume flags in the top bits of entry 1.
  if ((w == 16 ? en.get(1) | 0xC000 : en.get(1)) != full) return std::nullopt;
  // The FAT12 entry that would begin in the last nibble runs into the next
  // sector: the table goes on there.
  if (w == 12 && (s[511] >> 4) != 0) return std::nullopt;
  std::vector<uint32_t> value(n, 0), preceded(n, 0);
  uint32_t used = 0;
  for (uint32_t i = 2; i < n; ++i) {
    const uint32_t v = en.get(i);
    value[i] = v;
    if (v == 0 || v == bad) continue;
    ++used;
    if (v > bad) continue;  // the end of a chain
    if (v < 2 || v >= n || v == i || preceded[v]++ != 0) return std::nullopt;
  }
  if (used < 2) return std::nullopt;
  FirstSector out{w, n, std::vector<uint32_t>(n, 0)};
  uint32_t walked = 0;
  for (uint32_t i = 2; i < n; ++i) {
    if (value[i] == 0 || value[i] == bad || preceded[i] != 0) continue;
    uint32_t length = 1;
    for (uint32_t x = i; value[x] < bad; x = value[x], ++length)
      if (value[value[x]] == 0 || value[value[x]] == bad || length > n) return std::nullopt;
    out.chain[i] = length;
    walked += length;
  }
  // Entries no chain reached lie on loops.
  if (walked != used) return std::nullopt;
  return out;
}

}  // namespace

std::vector<FirstSector> first_table_readings(std::span<const uint8_t> sector) {
  std::vector<FirstSector> out;
  if (sector.size() < 512) return out;
  for (uint32_t w : {16u, 12u})
    if (auto f = first_sector_as(sector, w)) out.push_back(std::move(*f));
  return out;
}

Rcg fat_rcg(std::span<const uint8_t> b, size_t available, size_t examined, bool first_sector) {
  available = std::min(available, b.size());
  if (!first_sector) {
    Rcg r;
    for (uint32_t w : {32u, 16u, 12u}) {
      r = fat_rcg_bits(w, b, available, examined, false);
      if (r.ok) return r;
    }
    return r;
  }
  if (examined < 128) return {};
  if (available >= 4 && (b[0] == 0xF0 || b[0] == 0xF8 || b[0] == 0xF9) && b[1] == 0xFF && b[2] == 0xFF) {
    for (uint32_t w : {32u, 16u, 12u})
      if (auto r = fat_rcg_bits(w, b, available, examined, true); r.ok) return r;
    return {};
  }
  if (!any_step(b, available)) return {};
  uint64_t pairs = 0, steps = 0, halves = 0, steps16 = 0;
  bool prev_link = false;
  uint32_t prev = 0, prev_hi = 0;
  for (size_t k = 0; k < 32; ++k) {
    const bool present = 4 * k + 4 <= available;
    const uint32_t v = present ? bytes::le32(b, 4 * k) : 0;
    const bool link = present && v != 0 && v < 0x0FFFFFF0;
    if (link && prev_link) {
      ++pairs;
      steps += v == prev + 1;
    }
    const uint32_t lo = v & 0xFFFF, hi = v >> 16;
    const bool hi_counts = present && hi >= 1 && hi <= 0xFFEF;
    if (present && lo >= 1 && lo <= 0xFFEF) {
      const uint32_t h = prev_hi;
      halves += (h != 0) + hi_counts;
      steps16 += (h != 0 && lo == h + 1) + (hi_counts && hi == lo + 1);
    }
    prev_hi = hi_counts ? hi : 0;
    prev_link = link;
    prev = v;
  }
  uint32_t w = 0;
  if (8 * steps > pairs - 1) w = 32;
  else if (8 * steps16 > halves - 1) w = 16;
  else return {};
  return fat_rcg_bits(w, b, available, examined, true);
}

}  // namespace quorlin::scan::ftscan::ckfat
