// ReFS page classifier and band maps. Version 1 pages begin with their own
// block number, version 3 pages with a signature; both carry a B+ tree node
// after their header. Reads past the given length read as zero.
#include "quorlin/scan/refs_pages.hpp"

#include <algorithm>
#include <cstring>

#include "quorlin/scan/refs_internal.hpp"

namespace quorlin::scan::scnfs {

using refsb::checksum_kind;
using refsb::u32;
using refsb::u64;
using Bytes = std::span<const uint8_t>;

namespace {

bool sig(Bytes b, const char* s) { return std::memcmp(b.data(), s, 4) == 0; }

bool zero(Bytes b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i]) return false;
  return true;
}

uint8_t v3(Bytes b, uint64_t n, uint64_t lim) {
  if (sig(b, "CHKP") && n >= 148) {
    const uint32_t o = u32(b, 88), s = u32(b, 92);
    if (o >= 148 && s >= 40 && uint32_t(o + s) <= lim && u64(b, 96) == u64(b, 16) && u32(b, 144) != 0) return 5;
  }
  if (sig(b, "MSB+") && n >= 128 && rset_ok(b.subspan(80), n - 80)) return 7;
  if (sig(b, "SUPB") && n >= 128) {
    const uint64_t a = u32(b, 112), c = u32(b, 116), d = u32(b, 120), e = u32(b, 124);
    if (a >= 128 && c != 0 && a + 8 * c <= lim && d >= 128 && e >= 40 && d + e <= lim &&
        checksum_kind(u32(b, d + 32)))
      return 3;
  }
  return 0;
}

bool v1_checkpoint(Bytes b, uint64_t lim) {
  const uint64_t r = u32(b, 56), k = u32(b, 88);
  if (!(r >= 92 && r + u32(b, 60) <= lim && u32(b, 60) == 24 && u64(b, 64) == u64(b, 8) && k != 0 &&
        (k - 1) * 4 + 92 <= lim && u64(b, r) == u64(b, 0) && u32(b, r + 8) == 0x08020000))
    return false;
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t off = u32(b, 92 + 4 * i);
    if (off < 92 || off + 24 > lim || u32(b, off + 8) != 0x08020000) return false;
  }
  return true;
}

bool v1_superblock(Bytes b, uint64_t lim) {
  const uint64_t a = u32(b, 80), c = u32(b, 84), r = u32(b, 88);
  return a >= 96 && c != 0 && r >= 96 && a + 8 * c <= lim && u32(b, 92) == 24 && r + 24 <= lim &&
         u64(b, r) == u64(b, 0) && u32(b, r + 8) == 0x08020000;
}

bool boot(Bytes b) {
  if (b.size() < 44 || std::memcmp(b.data() + 3, "ReFS", 4) != 0 || std::memcmp(b.data() + 16, "FSRS", 4) != 0)
    return false;
  const uint32_t bps = u32(b, 32);
  if (bps == 0 || bps % 512) return false;
  if (b[40] < 2) return true;
  const uint32_t cluster = bps * u32(b, 36);
  return cluster == 4096 || cluster == 65536;
}

}  // namespace

bool rset_ok(Bytes b, uint64_t limit) {
  const uint64_t h = u32(b, 0);
  if (limit < 40 || h >= limit || h + 32 > limit || !(h == 8 || h >= 40)) return false;
  const uint32_t size = u32(b, h);
  if (size != 40 && size != 32) return false;
  const uint64_t end = u32(b, h + (size == 40 ? 32 : 24));
  return end == uint64_t(u32(b, h + 16)) + 4 * uint64_t(u32(b, h + 20));
}

uint8_t refs_block(Bytes b) {
  const uint64_t n = b.size(), lim = std::min<uint64_t>(n, 0xFFFFFFFF);
  if (n < 4) return 0;
  if (n >= 80)
    if (uint8_t k = v3(b, n, lim)) return k;
  if (n < 48) return 0;
  const bool z16 = zero(b, 16, 24), z40 = zero(b, 40, 48), one = u64(b, 32) == 1;
  if ((one && (z16 || z40)) || (z16 && z40)) {
    if (n < 88) return 0;
    if (rset_ok(b.subspan(48), n - 48)) return 6;
    if (n >= 92 && v1_checkpoint(b, lim)) return 4;
    if (n >= 96 && v1_superblock(b, lim)) return 2;
  } else if (n < 88) {
    return 0;
  }
  return boot(b) ? 1 : 0;
}

namespace {
uint64_t end(const Band& b) { return b.start + b.count; }
bool touch(const Band& a, const Band& b) { return a.start <= end(b) && b.start <= end(a); }
bool overlap(const Band& a, const Band& b) { return a.start < end(b) && b.start < end(a); }
bool consistent(const Band& a, const Band& b) {
  return a.unit == b.unit && a.base - a.start * a.unit == b.base - b.start * b.unit;
}
// Merges `b` into `host` when they map alike; an inconsistent overlap drops it.
void absorb(Band& host, const Band& b) {
  if (!consistent(host, b)) return;
  const uint64_t e = std::max(end(host), end(b));
  host.start = std::min(host.start, b.start);
  host.count = e - host.start;
  host.base = std::min(host.base, b.base);
}
bool joins(const Band& a, const Band& b) { return touch(a, b) && (overlap(a, b) || consistent(a, b)); }
}  // namespace

void add_band(std::vector<Band>& map, Band band) {
  if (band.count == 0) return;
  const size_t p = size_t(std::upper_bound(map.begin(), map.end(), band.start,
                                           [](uint64_t s, const Band& b) { return s < b.start; }) -
                          map.begin());
  size_t host;
  if (p > 0 && joins(map[p - 1], band)) {
    host = p - 1;
  } else if (p < map.size() && joins(map[p], band)) {
    host = p;
  } else {
    map.insert(map.begin() + long(p), band);
    return;
  }
  absorb(map[host], band);
  while (host + 1 < map.size() && joins(map[host], map[host + 1])) {
    Band next = map[host + 1];
    map.erase(map.begin() + long(host + 1));
    absorb(map[host], next);
  }
}

bool refs2idxs(const std::vector<Band>& map, uint32_t shift, std::vector<uint64_t>& values) {
  if (values.empty()) return false;
  bool ok = true;
  const Band* last = nullptr;
  uint64_t last_b = 0;
  for (uint64_t& v : values) {
    const uint64_t b = shift == 0xFFFFFFFF ? 0 : v >> (shift % 64);
    if (shift == 0xFFFFFFFF || v == ~uint64_t(0) || b == 0 || map.empty() || b < map.front().start) continue;
    const uint64_t o = (shift % 64) ? v & ((uint64_t(1) << (shift % 64)) - 1) : 0;
    const Band* p = nullptr;
    if (last && last_b == b) {
      p = last;
    } else {
      auto it = std::upper_bound(map.begin(), map.end(), b, [](uint64_t s, const Band& x) { return s < x.start; });
      p = &*(it - 1);
      last = p, last_b = b;
    }
    if (b < end(*p)) {
      if (o >= p->unit) {
        v = o;
        return false;
      }
      v = p->base + uint64_t(p->unit) * (b - p->start) + o;
      continue;
    }
    const Band* chosen = p;
    uint64_t at = p->base + uint64_t(p->unit) * (b - p->start);
    const size_t idx = size_t(p - map.data());
    if (idx + 1 < map.size()) {
      const Band& nb = map[idx + 1];
      const uint64_t back = nb.base - uint64_t(nb.unit) * (nb.start - b);
      if (int64_t(back) > 0 && nb.start - b < b - end(*p)) chosen = &nb, at = back;
    }
    if (chosen->unit == 0) {
      v = ~uint64_t(0);
      ok = false;
      continue;
    }
    if (o >= chosen->unit) {
      v = o;
      return false;
    }
    v = at + o;
  }
  return ok;
}

}  // namespace quorlin::scan::scnfs
