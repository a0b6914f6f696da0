// Allocator tables: their records, the classification of cluster ranges,
// the used-cluster count and the free byte runs.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs.hpp"
#include "quorlin/fs/refs/internal.hpp"

namespace quorlin::fs::refs {

namespace {

using arith::sat_add;
using arith::sat_mul;
using bytes::le16;
using bytes::le32;
using bytes::le64;

void push(std::vector<Piece>& out, uint64_t a, uint64_t b, Bm st) {
  if (a >= b) return;
  if (!out.empty() && out.back().state == st && out.back().end == a) out.back().end = b;
  else out.push_back({a, b, st});
}

// The classification from record `first` on; the records before it must
// all end at or before lo.
std::vector<Piece> classify_from(std::span<const BmRec> recs, size_t first, uint64_t lo, uint64_t hi) {
  std::vector<Piece> out;
  uint64_t c = lo;
  for (size_t k = first; k < recs.size(); ++k) {
    const BmRec& r = recs[k];
    if (r.start >= hi) break;  // sorted by start: no later record reaches [lo, hi)
    uint64_t end = sat_add(r.start, r.count);
    if (end <= lo) continue;
    uint64_t f = std::min(hi, end);
    if (c < r.start) {
      push(out, c, r.start, Bm::Unmapped);
      c = r.start;
    }
    if (r.state != 2) {
      push(out, c, f, r.state == 0 ? Bm::Free : Bm::Used);
    } else {
      uint64_t i = (c - r.start) / r.unit;
      for (; i < r.nbits && i / 8 < r.bits.size(); ++i) {
        uint64_t bs = sat_add(r.start, sat_mul(i, r.unit));
        if (bs >= f) break;
        uint64_t a = std::max(bs, c), b = std::min(f, sat_add(bs, r.unit));
        push(out, a, b, (r.bits[i / 8] >> (i % 8)) & 1 ? Bm::Used : Bm::Free);
        c = std::max(c, b);
      }
      if (c < f) push(out, c, f, Bm::Unmapped);
    }
    c = std::max(c, f);
  }
  push(out, c, hi, Bm::Unmapped);
  return out;
}

// One loaded table with the running maximum of its records' ends, so that
// a classification can start at the first record that reaches its range.
struct Table {
  std::vector<BmRec> recs;
  std::vector<uint64_t> reach;

  explicit Table(std::vector<BmRec> r = {}) : recs(std::move(r)) {
    uint64_t m = 0;
    for (const BmRec& x : recs) reach.push_back(m = std::max(m, sat_add(x.start, x.count)));
  }
  std::vector<Piece> classify(uint64_t lo, uint64_t hi) const {
    size_t first = std::upper_bound(reach.begin(), reach.end(), lo) - reach.begin();
    return classify_from(recs, first, lo, hi);
  }
  uint64_t length(uint64_t lo, uint64_t hi, Bm st) const {
    uint64_t n = 0;
    for (const Piece& p : classify(lo, hi))
      if (p.state == st) n += p.end - p.start;
    return n;
  }
};

void add_state(std::vector<Run>& out, const std::vector<Piece>& pieces, Bm st, uint64_t cs) {
  for (const Piece& p : pieces)
    if (p.state == st) out.push_back({sat_mul(p.start, cs), sat_mul(p.end - p.start, cs)});
}

}  // namespace

std::optional<BmRec> bm_rec(Bytes v, bool v3) {
  BmRec r;
  r.start = le64(v, 0);
  r.count = le64(v, 8);
  if (v3) {
    if (v.size() < 24) return std::nullopt;
    uint64_t off = v[20];
    if (off == 0) {
      r.state = le16(v, 16) == 0 ? 1 : 0;
      return r;
    }
    uint64_t n = r.count / 8 + (r.count % 8 != 0);
    if (!bytes::fits(v, off, n)) return std::nullopt;
    r.bits.assign(v.begin() + off, v.begin() + off + n);
    r.nbits = r.count;
    r.state = 2;
    return r;
  }
  if (v.size() < 56) return std::nullopt;
  uint64_t off = le32(v, 48), len = le32(v, 52);
  if (!bytes::fits(v, off, len)) return std::nullopt;
  r.bits.assign(v.begin() + off, v.begin() + off + len);
  r.unit = uint64_t(1) << (v[24] & 31);
  r.nbits = std::min<uint64_t>(8 * len, le32(v, 20));
  r.state = 2;
  return r;
}

std::vector<Piece> classify(std::span<const BmRec> recs, uint64_t lo, uint64_t hi) {
  return classify_from(recs, 0, lo, hi);
}

std::optional<std::vector<BmRec>> Refs::load(uint64_t table, bool strict) const {
  auto root = root_of(table);
  if (!root) return std::nullopt;
  auto rows = tree(*root, false, 0);
  if (!rows) return std::nullopt;
  std::vector<BmRec> out;
  for (const Rec& row : *rows) {
    std::optional<BmRec> r;
    if (!row.raw && usable(row.bytes)) r = bm_rec(kv_value(row.bytes), v3_);
    if (r) out.push_back(std::move(*r));
    else if (strict) return std::nullopt;
  }
  std::stable_sort(out.begin(), out.end(), [](const BmRec& a, const BmRec& b) { return a.start < b.start; });
  if (strict)
    for (size_t i = 1; i < out.size(); ++i)
      if (out[i].start < sat_add(out[i - 1].start, out[i - 1].count)) return std::nullopt;
  return out;
}

std::optional<uint64_t> Refs::used_clusters() const {
  uint64_t total = size_ / cluster_, used = 0;
  auto main = load(v3_ ? 33 : 14, false);
  if (!main) return std::nullopt;
  Table g(std::move(*main));
  if (v3_) {
    std::vector<Table> sys;
    for (uint64_t id : {34, 32})
      if (auto t = load(id, false)) sys.emplace_back(std::move(*t));
    for (const Piece& p : g.classify(0, total)) {
      if (p.state == Bm::Free) continue;
      uint64_t f = 0;
      for (const Table& s : sys) f += s.length(p.start, p.end, Bm::Free);
      used += f > p.end - p.start ? 0 : p.end - p.start - f;
    }
    return used;
  }
  Table m(load(13, false).value_or(std::vector<BmRec>{})), k(load(12, false).value_or(std::vector<BmRec>{}));
  for (const Piece& p : g.classify(0, total)) {
    if (p.state != Bm::Used) continue;
    for (const Piece& q : m.classify(p.start, p.end)) {
      if (q.state == Bm::Unmapped) used += q.end - q.start;
      if (q.state != Bm::Used) continue;
      for (const Piece& r : k.classify(q.start, q.end))
        if (r.state != Bm::Free) used += r.end - r.start;
    }
  }
  return used;
}

std::optional<std::pair<uint64_t, uint64_t>> Refs::usage() {
  auto used = used_clusters();
  if (!used) return std::nullopt;
  uint64_t total = size_ / cluster_;
  return std::pair{total, std::min(*used, total)};
}

std::optional<std::vector<Run>> Refs::free_extents() {
  uint64_t total = size_ / cluster_, cs = cluster_;
  if (v3_ && !cps_.empty())
    for (const auto& [k, place] : cps_[0].containers)
      if ((place.first >> shift_) != k || (place.first & ((uint64_t(1) << shift_) - 1)) != 0) return std::nullopt;
  auto main = load(v3_ ? 33 : 14, true);
  if (!main || (!v3_ && main->empty())) return std::nullopt;
  Table g(std::move(*main));
  std::vector<Table> more;
  const uint64_t further[2] = {v3_ ? 34u : 13u, v3_ ? 32u : 12u};
  for (uint64_t id : further) {
    if (!root_of(id)) {
      more.emplace_back();
      continue;
    }
    auto t = load(id, true);
    if (!t) return std::nullopt;
    more.emplace_back(std::move(*t));
  }
  std::vector<Run> free, taken;
  auto whole = g.classify(0, total);
  // Only what an allocator vouches for is free: a range that no main-table
  // record maps is not.
  add_state(free, whole, Bm::Free, cs);
  for (const Piece& p : whole) {
    if (v3_ && p.state != Bm::Free) {
      add_state(free, more[0].classify(p.start, p.end), Bm::Free, cs);
      add_state(free, more[1].classify(p.start, p.end), Bm::Free, cs);
    } else if (!v3_ && p.state == Bm::Used) {
      auto medium = more[0].classify(p.start, p.end);
      for (const Piece& q : medium)
        if (q.state == Bm::Used) add_state(free, more[1].classify(q.start, q.end), Bm::Free, cs);
      add_state(free, medium, Bm::Free, cs);
    }
  }
  if (v3_) {
    add_state(taken, more[0].classify(0, total), Bm::Used, cs);
    add_state(taken, more[1].classify(0, total), Bm::Used, cs);
  }
  for (const FileEntry& e : meta()) taken.insert(taken.end(), e.runs.begin(), e.runs.end());
  std::vector<apfs::Range> a, b;
  for (const Run& r : free) a.push_back({r.offset, r.length});
  for (const Run& r : taken) b.push_back({r.offset, r.length});
  std::vector<Run> out;
  for (const auto& r : apfs::cut_ranges(std::move(a), std::move(b))) out.push_back({r.start, r.length});
  return out;
}

}  // namespace quorlin::fs::refs
