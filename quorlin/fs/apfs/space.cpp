// The space manager: usage, strict free extents, the chunk list and the
// internal pool's free runs; and range subtraction.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"

namespace quorlin::fs::apfs {

using arith::div_ceil;
using arith::sat_add;
using arith::sat_mul;
using bytes::le16;
using bytes::le32;
using bytes::le64;

// Subtracts cuts from ranges in one sweep over both sorted lists. Range 0 to 100 with a cut from
// 10 to 30 leaves 0 to 10 and 30 to 100.
std::vector<Range> cut_ranges(std::vector<Range> ranges, std::vector<Range> cuts) {
  auto order = [](const Range& a, const Range& b) { return std::pair(a.start, a.length) < std::pair(b.start, b.length); };
  std::sort(ranges.begin(), ranges.end(), order);
  std::sort(cuts.begin(), cuts.end(), order);
  std::vector<Range> out;
  auto emit = [&](uint64_t a, uint64_t n) {
    // Pieces that touch or overlap the last one are merged into it, so the output is sorted and
    // disjoint even when the input ranges overlap.
    if (!out.empty() && sat_add(out.back().start, out.back().length) >= a)
      out.back().length = std::max(out.back().length, a + n - out.back().start);
    else
      out.push_back({a, n});
  };
  size_t c = 0;
  for (const auto& r : ranges) {
    uint64_t e = sat_add(r.start, r.length);
    uint64_t p = r.start;
    while (c < cuts.size() && sat_add(cuts[c].start, cuts[c].length) <= p) ++c;
    // The inner index starts at c without moving it, because a cut that ends this range may also
    // reach into the next one.
    for (size_t i = c; i < cuts.size() && cuts[i].start < e; ++i) {
      if (p < cuts[i].start) emit(p, cuts[i].start - p);
      p = std::max(p, sat_add(cuts[i].start, cuts[i].length));
    }
    if (p < e) emit(p, e - p);
  }
  return out;
}

// Total and used blocks, both taken from the space manager's record of device 0, which starts at
// offset 48 and has its free count at 72.
std::optional<std::pair<uint64_t, uint64_t>> Apfs::usage() {
  if (!meta_.spaceman) return std::nullopt;
  const auto& s = *meta_.spaceman;
  uint64_t total = le64(s, 48);
  return std::pair{total, arith::sat_sub(total, le64(s, 72))};
}

// Lists the free runs of one device in bytes, 0 for the main one and 1 for the second tier. All
// counts must agree with each other; a single mismatch or unreadable block gives none, not a
// partial list.
std::optional<std::vector<Run>> Apfs::device_pass(int d) const {
  const auto& S = *meta_.spaceman;
  Rd r = rd();
  uint64_t B = meta_.block_size;
  uint64_t P = le32(S, 36), Q = le32(S, 40), R = le32(S, 44);
  uint64_t X = 0;
  if (d == 1) {
    if (!meta_.tier2) return std::nullopt;
    X = *meta_.tier2;
  }
  Bytes dev = bytes::sub(S, 48 + 48 * uint64_t(d), 48);
  uint64_t N = le64(dev, 0);
  if (N == 0 || P == 0 || Q == 0) return std::nullopt;
  uint64_t chunks = le64(dev, 8);
  uint64_t K = le32(dev, 16);
  uint64_t A = le32(dev, 20);
  uint64_t aoff = le32(dev, 32);
  // P is blocks per chunk and Q chunks per information block. With N = 100000, P = 32768 and Q =
  // 126 there must be 4 chunks and 1 information block.
  if (chunks != div_ceil(N, P) || K != div_ceil(chunks, Q)) return std::nullopt;
  std::vector<uint64_t> cibs;
  // A nonzero A adds a level: the space manager then lists blocks that in turn list the chunk
  // information blocks. Each states its own position, which must match the order here.
  if (A != 0) {
    if (R < 1 || R > (B - 40) / 8 || div_ceil(K, R) != A) return std::nullopt;
    for (uint64_t a = 0; a < A; ++a) {
      uint64_t at = aoff + 8 * a;
      if (!bytes::fits(S.size(), at, 8)) return std::nullopt;
      auto cab = r.typed(le64(S, at), kTypeCab);
      if (!cab || le32(*cab, 32) != a || le32(*cab, 36) > R) return std::nullopt;
      for (uint64_t j = 0; j < le32(*cab, 36); ++j) cibs.push_back(le64(*cab, 40 + 8 * j));
    }
    if (cibs.size() != K) return std::nullopt;
  } else {
    for (uint64_t k = 0; k < K; ++k) {
      if (!bytes::fits(S.size(), aoff + 8 * k, 8)) return std::nullopt;
      cibs.push_back(le64(S, aoff + 8 * k));
    }
  }
  uint64_t M = (uint64_t(1) << 62) / B;
  // Running totals of blocks and free blocks. The first also fixes where the next chunk must
  // start, so gaps and overlaps are refused.
  uint64_t s = 0, f = 0;
  uint64_t sb_xid = le64(*meta_.sb, 16);
  std::vector<Run> out;
  for (uint64_t k = 0; k < cibs.size(); ++k) {
    auto cib = r.typed(cibs[k], kTypeCib);
    if (!cib) return std::nullopt;
    uint32_t cnt = le32(*cib, 36);
    if (le32(*cib, 32) != k || cnt < 1 || cnt > Q || le64(*cib, 16) > sb_xid) return std::nullopt;
    for (uint32_t j = 0; j < cnt; ++j) {
      Bytes ci = bytes::sub(*cib, 40 + 32 * uint64_t(j), 32);
      if (ci.size() < 32) return std::nullopt;
      uint64_t first = le64(ci, 8);
      // Chunk addresses on the second tier carry the tier bit, which is removed before comparing
      // with the running position.
      if (d == 1) first &= ~M;
      uint64_t n = le32(ci, 16) & 0xFFFFF, v = le32(ci, 20) & 0xFFFFF;
      // Only the last chunk may be short: for 100000 blocks in chunks of 32768 it must have
      // exactly 1696.
      if (first != s || n == 0 || s > N || n != std::min(N - s, P) || v > n) return std::nullopt;
      if (v > 0) {
        uint64_t start = sat_mul(sat_add(X, s), B);
        if (uint64_t bm = le64(ci, 24)) {
          auto u = r.translate(bm);
          if (!u || *u >= r.block_count) return std::nullopt;
          auto bits = r.device->read_vec(*u * B, B);
          if (!bits || bits->size() != B) return std::nullopt;
          auto runs = free_runs(*bits, n, false, start, B);
          uint64_t clear = 0;
          for (const auto& x : runs) clear += x.length / B;
          // The clear bits must add up to the chunk's stated free count, or the bitmap cannot be
          // relied on.
          if (clear != v) return std::nullopt;
          for (const auto& x : runs) append_run(out, x.offset, x.length);
        } else {
          // Without a bitmap a chunk with free blocks must be wholly free, as nothing tells which
          // blocks are in use.
          if (v != n) return std::nullopt;
          append_run(out, start, n * B);
        }
      }
      s += n;
      f += v;
    }
  }
  if (s != N || f != le64(dev, 24) || r.block_count < sat_add(X, N)) return std::nullopt;
  return out;
}

// Builds the free extents strictly: gather what the bitmaps call free, then subtract areas that
// must never count as free. None is returned when the metadata does not add up.
std::optional<std::vector<Run>> Apfs::free_extents() {
  if (!meta_.spaceman) return std::nullopt;
  const auto& S = *meta_.spaceman;
  const auto& sb = *meta_.sb;
  uint64_t B = meta_.block_size;
  bool fusion = le64(sb, 64) & 0x100;
  if (fusion && !meta_.tier2) return std::nullopt;
  if (uint16_t(le32(S, 24)) != kTypeSpaceman) return std::nullopt;
  auto b0 = io_->read_vec(0, B);
  // The superblock in use must not be older than the copy in block 0, or its view of free space
  // could be out of date.
  if (!b0 || b0->size() != B || le64(sb, 16) < le64(*b0, 16)) return std::nullopt;
  uint64_t Q = le32(S, 40);
  // A chunk must have as many blocks as one bitmap block has bits: 32768 with 4096-byte blocks.
  if (le32(S, 36) != 8 * B || le32(S, 32) != B || Q < 1 || Q > (B - 40) / 32) return std::nullopt;
  uint64_t N0 = le64(S, 48);
  uint64_t total = le64(sb, 40);
  if (fusion) {
    auto sum = arith::checked_add(N0, le64(S, 96));
    if (!sum || *sum != total || N0 > *meta_.tier2) return std::nullopt;
  } else if (N0 != total || N0 > meta_.dev_blocks) {
    return std::nullopt;
  }
  auto main = device_pass(0);
  if (!main) return std::nullopt;
  std::vector<Range> free, cuts;
  for (const auto& r : *main) free.push_back({r.offset, r.length});
  if (fusion) {
    auto second = device_pass(1);
    if (!second) return std::nullopt;
    for (const auto& r : *second) free.push_back({r.offset, r.length});
  }
  cuts.push_back({0, B});
  // The blocks holding the internal pool's own bitmaps are in use whatever the chunk bitmaps say.
  cuts.push_back({sat_mul(le64(S, 168), B), sat_mul<uint64_t>(le32(S, 164), B)});
  uint64_t ip_first = le64(S, 176), ip_count = le64(S, 152);
  auto ipf = ip_free(S, sb, rd());
  auto ip_end = arith::checked_add(ip_first, ip_count);
  // The pool has its own bitmaps. When they can be read, their free runs are added; otherwise the
  // whole pool is cut out.
  if (ipf && ip_end && *ip_end <= N0) {
    for (const auto& r : *ipf) free.push_back({r.offset, r.length});
  } else {
    cuts.push_back({sat_mul(ip_first, B), sat_mul(ip_count, B)});
  }
  uint32_t dc = le32(sb, 104), dd = le32(sb, 108);
  // A checkpoint area that is not one plain run cannot be cut as a range, so no list is given.
  if ((dc | dd) & 0x80000000u) return std::nullopt;
  cuts.push_back({sat_mul(le64(sb, 112), B), sat_mul<uint64_t>(dc, B)});
  cuts.push_back({sat_mul(le64(sb, 120), B), sat_mul<uint64_t>(dd, B)});
  std::vector<Run> out;
  for (const auto& r : cut_ranges(std::move(free), std::move(cuts))) out.push_back({r.start, r.length});
  return out;
}

// The lenient counterpart of device_pass for the main device: unreadable blocks are skipped and
// totals are not compared, so the list may be incomplete. scan_raw and metafiles use it.
std::vector<Chunk> Apfs::chunks() const {
  std::vector<Chunk> out;
  if (!meta_.spaceman) return out;
  const auto& S = *meta_.spaceman;
  Rd r = rd();
  uint64_t A = le32(S, 68);
  uint64_t aoff = le32(S, 80);
  std::vector<uint64_t> cibs;
  if (A != 0) {
    for (uint64_t a = 0; a < std::min<uint64_t>(A, 65536); ++a) {
      if (!bytes::fits(S.size(), aoff + 8 * a, 8)) break;
      auto cab = r.typed(le64(S, aoff + 8 * a), kTypeCab);
      if (!cab) continue;
      uint64_t n = std::min<uint64_t>((cab->size() - 40) / 8, le32(*cab, 36));
      for (uint64_t j = 0; j < n; ++j) cibs.push_back(le64(*cab, 40 + 8 * j));
    }
  } else {
    uint64_t K = std::min<uint64_t>(le32(S, 64), kMaxRecords);
    for (uint64_t k = 0; k < K && bytes::fits(S.size(), aoff + 8 * k, 8); ++k) cibs.push_back(le64(S, aoff + 8 * k));
  }
  for (uint64_t addr : cibs) {
    auto cib = r.typed(addr, kTypeCib);
    if (!cib) continue;
    // The stated count is limited to what fits in the block, 126 records of 32 bytes for a
    // 4096-byte block.
    uint64_t n = std::min<uint64_t>((cib->size() - 40) / 32, le32(*cib, 36));
    for (uint64_t j = 0; j < n; ++j) {
      uint64_t at = 40 + 32 * j;
      out.push_back({le64(*cib, at + 8), le32(*cib, at + 16), le32(*cib, at + 20), le64(*cib, at + 24)});
    }
  }
  return out;
}

// Free runs of the internal pool in bytes. Each slot stands for one bitmap block covering 8 * B
// pool blocks, and has a transaction number and a 16-bit index that picks its current bitmap.
std::optional<std::vector<Run>> ip_free(Bytes S, Bytes sb, const Rd& rd) {
  uint64_t B = rd.block_size;
  uint64_t bits = 8 * B;
  uint64_t N = le64(S, 152);
  uint64_t xoff = le32(S, 324), ioff = le32(S, 328), next = le32(S, 332);
  uint64_t slot_count = le32(S, 160);
  if (xoff < 336 || ioff < 336 || N == 0) return std::nullopt;
  uint64_t slots = div_ceil(N, bits);
  if (slots > slot_count) return std::nullopt;
  // The transaction numbers must end before the index table starts, and the indexes before the
  // next table, so misplaced offsets are refused.
  if (xoff + 8 * slot_count > std::min<uint64_t>(S.size(), ioff)) return std::nullopt;
  if (ioff + 2 * slot_count > std::min<uint64_t>(S.size(), next)) return std::nullopt;
  uint64_t sb_xid = le64(sb, 16);
  uint64_t first_bm = le64(S, 168);
  uint32_t bm_count = le32(S, 164);
  uint64_t pool = le64(S, 176);
  std::vector<Run> out;
  for (uint64_t i = 0; i < slots; ++i) {
    uint64_t x = le64(S, xoff + 8 * i);
    // A slot that was never written, or was written after this superblock, makes the whole result
    // none.
    if (x == 0 || x > sb_xid) return std::nullopt;
    uint16_t v = le16(S, ioff + 2 * i);
    if (v >= bm_count) return std::nullopt;
    auto block = arith::checked_add(first_bm, uint64_t(v));
    if (!block) return std::nullopt;
    auto u = rd.translate(*block);
    if (!u || *u >= rd.block_count) return std::nullopt;
    auto got = rd.device->read_vec(*u * B, B);
    if (!got || got->size() != B) return std::nullopt;
    // The last slot may be partly used: with 40000 pool blocks and 32768 bits per bitmap, slot 1
    // covers 7232.
    uint64_t units = std::min(N - i * bits, bits);
    for (const auto& r : free_runs(*got, units, false, sat_add(sat_mul(pool, B), i * bits * B), B))
      append_run(out, r.offset, r.length);
  }
  return out;
}

}  // namespace quorlin::fs::apfs
