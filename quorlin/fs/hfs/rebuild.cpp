// Finding a damaged B-tree on the disk: its header node, the nodes that
// belong to it, and their numbers worked out from links and placement.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs/internal.hpp"

namespace quorlin::fs::hfs {

using bytes::be16;
using bytes::be32;

namespace {

constexpr uint64_t kSearch = 268435456;  // 256 MiB
constexpr uint64_t kPiece = 1048576;
constexpr size_t kMaxCandidates = 1048576;

struct Candidate {
  bool known = false;
  uint32_t number = 0;
  uint64_t position = 0;
  uint32_t fwd = 0, back = 0;
};

bool is_header(Bytes at, uint16_t max_key) {
  size_t avail = at.size();
  if (avail < 12 || at[8] != 1) return false;
  if (avail < 36 || be16(at, 10) != 3) return false;
  if (be16(at, 34) != max_key) return false;
  uint32_t ns = be16(at, 32);
  if (ns < 512 || ns > 32768 || !arith::is_pow2(ns)) return false;
  return be16(at, std::min<size_t>(ns, avail) - 2) == 14;
}

bool is_node(Bytes n) {
  uint8_t kind = n[8];
  if (kind != 0xFF && kind > 2) return false;
  uint16_t count = be16(n, 10);
  if (count == 0 || n[9] > 16 || be16(n, n.size() - 2) != 14) return false;
  return records(n).size() == count;
}

void number_nodes(std::vector<Candidate>& c, uint64_t ns) {
  const size_t m = c.size();
  if (m < 2) return;
  auto adjacent = [&](size_t i) { return c[i + 1].position == c[i].position + ns; };
  for (size_t i = 0; i + 1 < m; ++i) {
    Candidate& a = c[i];
    if (!a.known && a.back != 0 && uint64_t(a.fwd) == uint64_t(a.back) + 2 && adjacent(i) &&
        uint64_t(c[i + 1].back) == uint64_t(a.back) + 1) {
      a.known = true;
      a.number = c[i + 1].back;
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i + 1 < m; ++i) {
      if (c[i + 1].known || !adjacent(i)) continue;
      c[i + 1].known = c[i].known;
      if (c[i].known) c[i + 1].number = c[i].number + 1;
    }
    for (size_t i = m - 1; i-- > 0;) {
      if (c[i].known || !adjacent(i)) continue;
      if (c[i + 1].known && c[i + 1].number != 0) {
        c[i].known = true;
        c[i].number = c[i + 1].number - 1;
      }
    }
  }
}

// Reads [start, limit) in pieces of `piece` bytes and hands each to `fn`
// with its device position. A piece that cannot be read is read again in
// parts of `part` bytes (a multiple of the grid the caller tests), and the
// parts that still fail are passed over: a damaged disk is why a rebuild
// runs at all. `fn` answers false to stop.
template <class Fn>
void each_piece(const io::BlockIo& dev, uint64_t start, uint64_t limit, uint64_t piece, uint64_t part, Fn fn) {
  for (uint64_t at = start; at < limit; at += piece) {
    uint64_t len = std::min(piece, limit - at);
    if (auto got = dev.read_vec(at, len)) {
      if (!fn(at, Bytes(*got))) return;
      continue;
    }
    for (uint64_t p = at; p < at + len; p += part)
      if (auto got = dev.read_vec(p, std::min(part, at + len - p)))
        if (!fn(p, Bytes(*got))) return;
  }
}

// The size of the parts a failed piece is read again in: at least 64 KiB
// (two of the largest nodes), on the grid.
uint64_t part_size(uint64_t grid) { return std::max<uint64_t>(grid, 65536 / grid * grid); }

}  // namespace

std::optional<Fork> reconstruct_tree(const io::BlockIo& dev, uint64_t base, uint64_t block_size, uint64_t end,
                                     uint16_t max_key) {
  const uint64_t limit = std::min({end, arith::sat_add(base, kSearch), dev.size()});
  if (base >= limit) return std::nullopt;
  const uint64_t stride = std::max<uint64_t>(512, block_size);

  // Phase 1: the header node.
  std::optional<uint64_t> header;
  uint32_t total = 0, ns = 0;
  const uint64_t piece1 = std::max(kPiece / stride * stride, stride);
  each_piece(dev, base, limit, piece1, part_size(stride), [&](uint64_t at, Bytes p) {
    for (uint64_t o = 0; o < p.size(); o += stride) {
      if (!is_header(p.subspan(size_t(o)), max_key)) continue;
      header = at + o;
      ns = be16(p, o + 32);
      total = p.size() - o >= 40 ? std::min<uint32_t>(be32(p, o + 36), BTree::kMaxNodes) : 0;
      return false;
    }
    return true;
  });
  if (!header) return std::nullopt;
  const uint64_t H = *header;

  // Phase 2: every block on the header's grid that looks like a node.
  std::vector<Candidate> cands;
  const uint64_t stride2 = std::max<uint64_t>(512, std::min<uint64_t>(block_size, ns));
  const uint64_t start2 = base + (H - base) % stride2;
  const uint64_t piece2 = std::max(kPiece / stride2 * stride2, stride2);
  if (start2 < limit) {
    each_piece(dev, start2, limit, piece2, part_size(stride2), [&](uint64_t at, Bytes p) {
      if (cands.size() >= kMaxCandidates) return false;
      for (uint64_t o = 0; o + ns <= p.size(); o += stride2) {
        Bytes n = p.subspan(size_t(o), ns);
        if (!is_node(n)) continue;
        uint64_t pos = at + o;
        cands.push_back({pos == H, 0, pos, be32(n, 0), be32(n, 4)});
      }
      return true;
    });
  }

  number_nodes(cands, ns);

  // Phase 4: node number -> position, then runs with holes between.
  std::vector<uint64_t> where(total, kHole);
  for (const auto& c : cands) {
    if (!c.known || c.number >= total) continue;
    uint64_t& slot = where[c.number];
    if (slot == kHole || c.position == H + uint64_t(c.number) * ns) slot = c.position;
  }
  Fork f;
  for (uint64_t pos : where) f.add(pos, ns);
  f.size = uint64_t(total) * ns;
  return f;
}

}  // namespace quorlin::fs::hfs
