// Metadata pages, nodes and rows, and the walk of a B+ tree into a flat
// list of rows, bounded in depth, pages and rows, with deleted and slack
// rows on request and checksums on the paths that cannot be trusted.
#include <algorithm>
#include <unordered_set>

#include "quorlin/arith.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/refs/internal.hpp"

namespace quorlin::fs::refs {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

// The reference an inner row's value holds, with its checksum.
struct Ck {
  Ref ref{};
  uint8_t type = 0;
  uint64_t len = 0;
  Bytes sum;
};

std::optional<Ck> child_ref(Bytes v, bool v3) {
  Ck c;
  uint64_t at;
  if (v3) {
    if (v.size() < 40 || !descriptor_ok(le32(v, 32))) return std::nullopt;
    c.ref = {le64(v, 0), le64(v, 8), le64(v, 16), le64(v, 24)};
    c.type = v[34];
    c.len = le16(v, 36);
    at = 32 + uint64_t(v[35]);
  } else {
    if (v.size() < 16 || !descriptor_ok(le32(v, 8))) return std::nullopt;
    c.ref = {le64(v, 0), 0, 0, 0};
    c.type = v[10];
    c.len = le32(v, 12);
    at = 8 + uint64_t(v[11]);
  }
  if (bytes::fits(v, at, c.len)) c.sum = v.subspan(at, c.len);
  return c;
}

// False only for a checksum of a known kind that does not match.
bool checksum_ok(const Ck& c, Bytes page) {
  if (c.sum.empty()) return true;
  if (c.type == 2 && c.len == 8) return checksum::crc64_xz(page) == le64(c.sum, 0);
  if (c.type == 1 && c.len == 4) return checksum::crc32c(page) == le32(c.sum, 0);
  return true;
}

struct Cand {
  uint64_t off, len;
  bool deleted;
};

}  // namespace

bool well_formed(Bytes node, uint64_t x) {
  if (!bytes::fits(node, x, 16)) return false;
  uint64_t s = le32(node, x);
  if (s < 16 || !bytes::fits(node, x, s)) return false;
  uint64_t koff = le16(node, x + 4), ksize = le16(node, x + 6), voff = le16(node, x + 10), vsize = le32(node, x + 12);
  return koff == 16 && ksize + 16 <= s && voff >= 16 && voff + vsize <= s;
}

Bytes kv_key(Bytes row) { return bytes::sub(row, le16(row, 4), le16(row, 6)); }

Bytes kv_value(Bytes row) {
  uint64_t off = le16(row, 10), len = le32(row, 12);
  if (row.size() < 16 || !bytes::fits(row, off, len)) return {};
  return row.subspan(off, len);
}

bool usable(Bytes row) {
  return row.size() >= 16 && bytes::fits(row, le16(row, 4), le16(row, 6)) && bytes::fits(row, le16(row, 10), le32(row, 12));
}

std::optional<Page> Refs::read_page(const Ref& r, uint64_t k) const {
  Page pg;
  if (!v3_) {
    if (r[0] >= (uint64_t(1) << 50)) return std::nullopt;
    auto got = dev_->read_vec(r[0] * kV1Unit, kV1Unit);
    if (!got || le64(*got, 0) != r[0]) return std::nullopt;
    if (!v1_header(*got)) return std::nullopt;
    pg.bytes = std::move(*got);
    pg.runs.push_back({r[0] * kV1Unit, kV1Unit});
    return pg;
  }
  uint64_t n = page_ / cluster_;
  std::vector<uint64_t> p(n);
  auto place = [&](const Ref& src, bool each) -> bool {
    if (each) {
      for (uint64_t i = 0; i < n; ++i) {
        auto t = translate(src[i], k);
        if (!t) return false;
        p[i] = *t;
      }
      return true;
    }
    auto t = translate(src[0], k);
    if (!t) return false;
    for (uint64_t i = 0; i < n; ++i) {
      auto q = arith::checked_add(*t, i);
      if (!q) return false;
      p[i] = *q;
    }
    return true;
  };
  auto fill = [&]() -> bool {
    pg.bytes.assign(page_, 0);
    for (uint64_t i = 0; i < n; ++i) {
      auto at = arith::checked_mul(p[i], cluster_);
      if (!at) return false;
      if (!dev_->read_at(*at, std::span(pg.bytes).subspan(i * cluster_, cluster_))) return false;
    }
    return std::equal(pg.bytes.begin(), pg.bytes.begin() + 4, "MSB+") && le64(pg.bytes, 0x20) == r[0];
  };
  if (!place(r, r[0] != 0 && r[1] != 0) || !fill()) return std::nullopt;
  if (n >= 2) {
    Ref own{le64(pg.bytes, 0x20), le64(pg.bytes, 0x28), le64(pg.bytes, 0x30), le64(pg.bytes, 0x38)};
    bool scattered = false;
    for (uint64_t i = 1; i < n && i < 4; ++i)
      if (own[i] != 0 && own[i] != own[0] + i) scattered = true;
    if (scattered) {
      for (uint64_t i = 0; i < n && i < 4; ++i)
        if (own[i] == 0) return std::nullopt;
      if (!place(own, true) || !fill()) return std::nullopt;
    }
  }
  for (uint64_t i = 0; i < n; ++i) pg.runs.push_back({p[i] * cluster_, cluster_});
  return pg;
}

void Refs::walk(Bytes node, Walk& w, uint32_t depth, bool under) const {
  uint64_t len = node.size();
  if (len < 40) return;
  uint64_t b = le32(node, 0);
  if ((b != 8 && b < 40) || b + 40 > len) return;
  uint64_t hsize = le32(node, b);
  if (hsize != 32 && hsize != 40) return;
  uint64_t dend = std::min(len, b + le32(node, b + 4));
  uint8_t flags = node[b + 13];
  uint64_t o = le32(node, b + 16), n = le32(node, b + 20), m = le32(node, b + (hsize == 32 ? 24 : 32));
  if (m != o + 4 * n || b + m > len) return;
  std::vector<uint64_t> offs(n);
  for (uint64_t i = 0; i < n; ++i) offs[i] = b + (le32(node, b + o + 4 * i) & 0xFFFF);
  bool inner = flags & 1;
  bool raw = (flags & 4) && !inner && n > 0 && !well_formed(node, offs[0]);

  std::vector<Cand> cands;
  if (raw) {
    std::vector<uint64_t> sorted = offs;
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t v : offs) {
      auto next = std::upper_bound(sorted.begin(), sorted.end(), v);
      uint64_t end = std::min(next == sorted.end() ? dend : *next, dend);
      if (end >= v + 8) cands.push_back({v, end - v, false});
    }
  } else {
    for (uint64_t x : offs) {
      if (!well_formed(node, x)) continue;
      bool del = le16(node, x + 8) & 0x4;
      if (del && !w.deleted) continue;
      cands.push_back({x, le32(node, x), del});
    }
    if (w.deleted) {
      std::unordered_set<uint64_t> listed(offs.begin(), offs.end());
      for (uint64_t x = b + hsize; x + 16 <= len && well_formed(node, x); x += le32(node, x))
        if (!listed.count(x)) cands.push_back({x, le32(node, x), true});
    }
  }

  // The rows of a sound node do not overlap: a node whose candidates add up
  // to more than the node itself lists some of them twice or inside others.
  uint64_t total = 0;
  for (size_t i = 0; i < cands.size(); ++i)
    if ((total += cands[i].len) > len) cands.resize(i);
  for (const Cand& c : cands) {
    if (w.rows.size() > kMaxRows - 1 || w.bytes > kMaxWalkBytes - c.len) return;
    bool f = under || c.deleted;
    Bytes row = node.subspan(c.off, c.len);
    if (!inner) {
      w.rows.push_back(Rec{std::vector<uint8_t>(row.begin(), row.end()), f, raw});
      w.bytes += c.len;
      continue;
    }
    if (depth > kMaxDepth || w.budget == 0) continue;
    auto ck = child_ref(kv_value(row), v3_);
    if (!ck) continue;
    --w.budget;
    auto pg = read_page(ck->ref, w.cp);
    if (!pg) continue;
    if (w.table && le64(pg->bytes, v3_ ? 0x48 : 0x18) != *w.table) continue;
    if (f && !checksum_ok(*ck, pg->bytes)) continue;
    w.runs.insert(w.runs.end(), pg->runs.begin(), pg->runs.end());
    walk(Bytes(pg->bytes).subspan(v3_ ? 80 : 48), w, depth + 1, f);
  }
}

bool Refs::tree_into(const Ref& r, Walk& w) const {
  auto pg = read_page(r, w.cp);
  if (!pg) return false;
  w.table = le64(pg->bytes, v3_ ? 0x48 : 0x18);
  w.runs.insert(w.runs.end(), pg->runs.begin(), pg->runs.end());
  walk(Bytes(pg->bytes).subspan(v3_ ? 80 : 48), w, 0, false);
  return true;
}

std::optional<std::vector<Rec>> Refs::tree(const Ref& r, bool deleted, uint64_t k) const {
  Walk w;
  w.cp = k;
  w.deleted = deleted;
  if (!tree_into(r, w)) return std::nullopt;
  return std::move(w.rows);
}

std::vector<Rec> Refs::nested(Bytes node, uint64_t k) const {
  Walk w;
  w.cp = k;
  walk(node, w, 0, false);
  return std::move(w.rows);
}

}  // namespace quorlin::fs::refs
