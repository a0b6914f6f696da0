// Forks and the B-trees read through them: nodes, records, lookups by id,
// the leaf chain and batched visits of chosen nodes.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs/internal.hpp"

namespace quorlin::fs::hfs {

using bytes::be16;
using bytes::be32;

void Fork::add(uint64_t dev, uint64_t length) {
  if (length == 0) return;
  uint64_t logical = covered();
  if (!pieces.empty()) {
    Extent& last = pieces.back();
    bool hole = dev == kHole;
    if (hole && !last.physical) {
      last.length = arith::sat_add(last.length, length);
      return;
    }
    if (!hole && last.physical && arith::sat_add(*last.physical, last.length) == dev) {
      last.length = arith::sat_add(last.length, length);
      return;
    }
  }
  pieces.push_back({logical, dev == kHole ? std::nullopt : std::optional<uint64_t>(dev), length});
}

uint64_t Fork::covered() const {
  return pieces.empty() ? 0 : arith::sat_add(pieces.back().logical, pieces.back().length);
}

std::vector<Run> Fork::runs() const {
  std::vector<Run> out;
  for (const auto& p : pieces)
    if (p.physical) append_run(out, *p.physical, p.length);
  return out;
}

Result<void> fork_read(const io::BlockIo& dev, const Fork& fork, uint64_t start, std::span<uint8_t> out) {
  auto got = read_extents(dev, fork.pieces, 1, UINT64_MAX, start, out);
  if (!got) return fail(got.error());
  return {};
}

std::vector<Bytes> records(Bytes node) {
  std::vector<Bytes> out;
  const size_t len = node.size();
  if (len < 512) return out;
  const uint64_t n = be16(node, 10);
  if (2 * n + 2 > len - 14) return out;
  const uint64_t table = len - 2 * n - 2;
  out.reserve(size_t(n));
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t start = be16(node, len - 2 - 2 * i), end = be16(node, len - 4 - 2 * i);
    if (start < 14 || end <= start || end > table) break;
    out.push_back(node.subspan(size_t(start), size_t(end - start)));
  }
  return out;
}

uint32_t child_of(Bytes rec, bool plus) {
  size_t at;
  if (plus)
    at = rec.size() < 2 ? 2 : size_t(be16(rec, 0)) + 2;
  else
    at = rec.empty() ? 2 : (size_t(rec[0]) + 2) & ~size_t(1);
  return bytes::fits(rec, at, 4) ? be32(rec, at) : 0;
}

std::optional<BTree> BTree::open(const io::BlockIo& dev, Fork fork) {
  std::vector<uint8_t> head(512, 0);
  if (!fork_read(dev, fork, 0, std::span<uint8_t>(head).first(size_t(std::min<uint64_t>(fork.size, 512)))))
    return std::nullopt;
  uint32_t ns = be16(head, 32);
  if (head[8] != 1 || ns < 512 || ns > 32768 || !arith::is_pow2(ns) || fork.size < ns) return std::nullopt;
  BTree t;
  t.fork = std::move(fork);
  t.node_size = ns;
  t.root = be32(head, 16);
  t.first_leaf = be32(head, 24);
  t.total_nodes = 1;
  auto n0 = t.node(dev, 0);
  if (!n0) return std::nullopt;
  uint64_t by_size = std::min<uint64_t>(t.fork.size / ns, UINT32_MAX);
  t.total_nodes = std::min<uint32_t>({uint32_t(by_size), be32(*n0, 36), kMaxNodes});
  auto recs = records(*n0);
  if (recs.size() > 2) t.map.assign(recs[2].begin(), recs[2].end());
  uint32_t link = be32(*n0, 0);
  for (int i = 0; i < 1023 && link != 0; ++i) {
    auto m = t.node(dev, link);
    if (!m || (*m)[8] != 2) break;
    auto mr = records(*m);
    if (!mr.empty()) t.map.insert(t.map.end(), mr[0].begin(), mr[0].end());
    link = be32(*m, 0);
  }
  return t;
}

std::optional<std::vector<uint8_t>> BTree::node(const io::BlockIo& dev, uint32_t n) const {
  if (n >= total_nodes) return std::nullopt;
  std::vector<uint8_t> buf(size_t(node_size), 0);
  uint64_t at = uint64_t(n) * node_size;
  if (at < fork.size) {
    uint64_t len = std::min(node_size, fork.size - at);
    if (!fork_read(dev, fork, at, std::span<uint8_t>(buf).first(size_t(len)))) return std::nullopt;
  }
  return buf;
}

void BTree::walk(const io::BlockIo& dev, bool plus, uint32_t id, size_t id_offset,
                 const std::function<void(Bytes)>& visit) const {
  auto id_of = [&](Bytes r) { return bytes::fits(r, id_offset, 4) ? be32(r, id_offset) : 0u; };
  uint32_t at = root;
  std::optional<std::vector<uint8_t>> cur;
  for (int level = 0;; ++level) {
    cur = node(dev, at);
    if (!cur) return;
    if (cur->size() > 8 && (*cur)[8] != 0) break;
    if (level == 16) return;
    auto recs = records(*cur);
    if (recs.empty()) return;
    uint32_t child = child_of(recs[0], plus);
    for (size_t i = 1; i < recs.size() && id_of(recs[i]) < id; ++i) child = child_of(recs[i], plus);
    at = child;
  }
  if ((*cur)[8] != 0xFF) return;
  for (uint32_t visited = 0; visited < total_nodes; ++visited) {
    for (Bytes r : records(*cur)) {
      uint32_t rid = id_of(r);
      if (rid > id) return;
      if (rid == id) visit(r);
    }
    uint32_t next = be32(*cur, 0);
    if (next == 0) return;
    cur = node(dev, next);
    if (!cur || (*cur)[8] != 0xFF) return;
  }
}

bool BTree::leaves_with(const io::BlockIo& dev, const std::function<void(Bytes)>& visit,
                        const std::function<bool(uint64_t)>& progress) const {
  if (first_leaf == 0 || total_nodes == 0) return true;
  uint32_t at = first_leaf;
  for (uint64_t count = 1;; ++count) {
    if (count % 256 == 0 && !progress(256)) return false;
    auto n = node(dev, at);
    if (!n || n->size() < 9 || (*n)[8] != 0xFF) return true;
    for (Bytes r : records(*n)) visit(r);
    at = be32(*n, 0);
    if (at == 0 || count >= total_nodes) return true;
  }
}

bool BTree::each_node(const io::BlockIo& dev, const std::function<bool(uint32_t)>& want,
                      const std::function<void(uint32_t, Bytes)>& visit, ProgressState& progress) const {
  const uint64_t batch = std::max<uint64_t>(1, 1048576 / node_size);
  if (total_nodes <= 1) return true;
  std::vector<uint8_t> buf;
  std::vector<uint32_t> wanted;
  for (uint64_t start = 1; start < total_nodes; start += batch) {
    uint64_t end = std::min<uint64_t>(start + batch, total_nodes);
    progress.done += end - start;
    if (!progress.ask()) return false;
    wanted.clear();
    for (uint64_t n = start; n < end; ++n)
      if (want(uint32_t(n))) wanted.push_back(uint32_t(n));
    if (wanted.empty()) continue;
    uint64_t from = start * node_size, len = (end - start) * node_size;
    bool whole = from < fork.size && fork.size - from >= len;
    if (whole) {
      buf.assign(size_t(len), 0);
      whole = fork_read(dev, fork, from, buf).has_value();
    }
    for (uint32_t n : wanted) {
      if (whole) {
        visit(n, Bytes(buf).subspan(size_t((n - start) * node_size), size_t(node_size)));
      } else if (auto one = node(dev, n)) {
        visit(n, *one);
      }
    }
  }
  return true;
}

bool BTree::free_leaves(const io::BlockIo& dev, const std::function<void(Bytes)>& visit,
                        ProgressState& progress) const {
  return each_node(
      dev, [&](uint32_t n) { return !in_use(n); },
      [&](uint32_t, Bytes node) {
        if (node.size() < 9 || node[8] != 0xFF) return;
        for (Bytes r : records(node)) visit(r);
      },
      progress);
}

}  // namespace quorlin::fs::hfs
