// The HFS record scan as the drive pass drives it: at each position a
// volume header, or a B-tree node whose descriptor and record offsets hold
// together; accepted nodes are classified by what their records measure as
// and grouped into runs.
#include <algorithm>
#include <cstring>

#include "quorlin/bytes.hpp"
#include "quorlin/scan/records/hfs/hfs_scan.hpp"

namespace quorlin::scan::scnfs {

using bytes::be16;
using bytes::be32;

struct HfsScan::State {
  explicit State(uint64_t now) : nodes(now - now % 10'000'000) {}
  HfsNodes nodes;
  std::vector<std::pair<uint64_t, ScanRecord>> records;
  uint64_t skip = 0;
  std::vector<uint8_t> node;     // the accepted node, as read
  std::vector<uint8_t> rebuilt;  // its copy with rebuilt offsets
};

namespace {

// The node size that the descriptor and offsets agree on, or 0.
uint32_t node_size(Bytes b) {
  const int kind = int8_t(b[8]);
  const uint8_t height = b[9];
  if (kind < -1 || kind > 2 || be16(b, 12) != 0) return 0;
  if (kind == kLeafNode ? height != 1 : kind == kIndexNode ? height == 0 : height != 0) return 0;
  const uint32_t n = be16(b, 10);
  for (uint32_t s : {512u, 1024u, 4096u, 8192u}) {
    if (b.size() < s || be16(b, s - 2) != 14 || int64_t(s) - 2 - 2 * int64_t(n) <= 13) continue;
    const uint32_t top = s - 2 - 2 * n;
    uint32_t prev = 0;
    bool ok = true;
    for (uint32_t i = 0; i <= n && ok; ++i) {
      const uint32_t off = be16(b, s - 2 - 2 * i);
      ok = off >= 14 && off <= top && (i == 0 || off > prev);
      prev = off;
    }
    if (ok) return s;
  }
  return 0;
}

// The kind of an index or leaf node's records (0 for a mixed or unknown).
uint16_t record_kind(const NodeP& node, Bytes tail, int nk) {
  std::optional<uint16_t> first;
  bool same = true;
  for (uint32_t i = 0; i < node.count; ++i) {
    auto slot = node.rec(i);
    if (!slot) {
      if (i == 0) first = 0;
      continue;
    }
    uint16_t kind = 0;
    const uint32_t size = hfs_rec_size(kind, nk, bytes::sub(tail, slot->first), slot->second);
    if (size != slot->second) kind = 0;
    if (!first) first = kind;
    else if (kind != *first) same = false;
  }
  return same && first ? *first : 0;
}

// Measures the records back to back from offset 14 and writes their
// offsets; false when not even one record measures.
bool rebuild(std::vector<uint8_t>& n, uint32_t s, int nk) {
  uint16_t kind = 0;
  uint32_t start = 14, count = 0;
  while (true) {
    const int64_t max = int64_t(s) - 2 * int64_t(count) - start - 4;
    const uint32_t size = max > 0 ? hfs_rec_size(kind, nk, bytes::sub(n, start), max) : 0;
    if (size == 0) break;
    bytes::put_be16(n, s - 2 - 2 * count, uint16_t(start));
    ++count;
    start += size;
    if (uint64_t(start) + 2 >= s - 2 - 2 * uint64_t(count)) break;
  }
  if (count == 0) return false;
  bytes::put_be16(n, s - 2 - 2 * count, uint16_t(start));
  bytes::put_be16(n, 10, uint16_t(count));
  return true;
}

}  // namespace

HfsScan::HfsScan(uint64_t now) : s_(std::make_unique<State>(now)) {}
HfsScan::~HfsScan() = default;
HfsScan::HfsScan(HfsScan&&) noexcept = default;

uint64_t HfsScan::memory() const { return s_->nodes.memory() + s_->records.size() * (520 + sizeof(ScanRecord)); }

bool HfsScan::may_take(Bytes b) {
  if (b.size() < 512) return false;
  if ((b[0] == 'B' && b[1] == 'D') || (b[0] == 'H' && (b[1] == '+' || b[1] == 'X'))) return true;
  return node_size(b) != 0;
}

void HfsScan::feed(uint64_t position, Bytes b) {
  State& st = *s_;
  if (b.size() < 512 || position < st.skip) return;
  if ((b[0] == 'B' && b[1] == 'D') || (b[0] == 'H' && (b[1] == '+' || b[1] == 'X'))) {
    st.skip = position + 512;
    if (st.records.size() < kMaxHeaders)
      if (auto p = hfs_volume(b, position)) st.records.push_back({position, ScanRecord{0x401, std::move(*p)}});
    return;
  }
  const uint32_t s = node_size(b);
  if (s == 0) {
    st.skip = position + 512;
    return;
  }
  st.node.assign(b.begin(), b.begin() + s);
  const int nk = int8_t(b[8]);
  const uint16_t f = s > 512 ? 0x10 : 0;
  NodeP node{st.node, s, be16(b, 10)};
  Bytes tail = b;
  uint16_t kind = f;
  uint32_t total = 0;
  if (nk == kHeaderNode) {
    auto r0 = node.rec(0);
    if (node.count == 0 || !r0 || r0->second != 106) {
      st.skip = position + 512;
      return;
    }
    total = be32(st.node, 36);
  } else if (nk != kMapNode && node.count != 0) {
    const uint16_t k = record_kind(node, tail, nk);
    kind = k ? k : uint16_t(f | 1);
    if (!k) {
      st.rebuilt = st.node;
      if (rebuild(st.rebuilt, s, nk)) {
        NodeP again{st.rebuilt, s, be16(st.rebuilt, 10)};
        const uint16_t k2 = record_kind(again, st.rebuilt, nk);
        kind = k2 ? k2 : uint16_t(f | 1);
        node = again;
        tail = st.rebuilt;
      }
    }
  }
  st.nodes.add(position, node, tail, nk, kind, total);
  st.skip = position + s;
}

std::vector<ScanRecord> HfsScan::finish() {
  State& st = *s_;
  st.nodes.flush();
  auto& records = st.records;
  for (Run& r : st.nodes.runs()) {
    std::vector<uint8_t> p(40 + 4 * r.words.size() + 2 * r.name.size());
    bytes::put_le64(p, 0, r.start);
    bytes::put_le32(p, 8, r.length);
    bytes::put_le32(p, 12, r.first);
    bytes::put_le16(p, 16, r.kind);
    bytes::put_le16(p, 18, r.node_size);
    bytes::put_le32(p, 20, r.largest_id);
    bytes::put_le32(p, 24, r.largest_parent);
    bytes::put_le32(p, 28, uint32_t(r.words.size()));
    bytes::put_le32(p, 32, uint32_t(r.name.size()));
    bytes::put_le32(p, 36, r.total_nodes);
    for (size_t i = 0; i < r.words.size(); ++i) bytes::put_le32(p, 40 + 4 * i, r.words[i]);
    for (size_t i = 0; i < r.name.size(); ++i) bytes::put_le16(p, 40 + 4 * r.words.size() + 2 * i, r.name[i]);
    records.push_back({r.start, ScanRecord{0x402, std::move(p)}});
    r = Run{};
  }
  std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) {
    return x.second.code != y.second.code ? x.second.code < y.second.code : x.first < y.first;
  });
  std::vector<ScanRecord> out;
  out.reserve(records.size());
  for (auto& [pos, r] : records) out.push_back(std::move(r));
  records.clear();
  return out;
}

}  // namespace quorlin::scan::scnfs
