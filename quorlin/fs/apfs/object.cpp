// Checked objects, the object map, B-tree nodes and tree walks.
#include <algorithm>
#include <random>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"

namespace quorlin::fs::apfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

// Two running sums modulo 2^32 - 1 over little-endian words; one to three trailing bytes are
// ignored. The check words are chosen so that appending c1 and then c2 brings both sums back to
// zero. A single word 1 gives sums 1 and 1, so c1 is 0xFFFFFFFD and c2 is 1.
uint64_t fletcher64(Bytes from8) {
  constexpr uint64_t M = 0xFFFFFFFFull;
  uint64_t sum1 = 0, sum2 = 0;
  for (size_t i = 0; i + 4 <= from8.size(); i += 4) {
    sum1 = (sum1 + le32(from8, i)) % M;
    sum2 = (sum2 + sum1) % M;
  }
  uint64_t c1 = M - ((sum1 + sum2) % M);
  uint64_t c2 = M - ((sum1 + c1) % M);
  return (c2 << 32) | c1;
}

// The stored sum fills the first eight bytes and is left out of the calculation. A block of zeros
// fails, because its computed sum is all ones.
bool checksum_ok(Bytes block) {
  if (block.size() < 64) return false;
  return fletcher64(block.subspan(8)) == le64(block, 0);
}

size_t SeededHash::operator()(uint64_t v) const {
  // The seed is drawn once per process, so containers using this hash may iterate in a different
  // order on each run. Code that needs a stable order must sort.
  static const uint64_t seed = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  uint64_t z = v + seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return size_t(z ^ (z >> 31));
}

// Rows up to 254 put row + 1 in the top byte, then the context, then 48 bits of object: row 0,
// context 0, object 2 is 0x0100000000000002. Higher rows leave the top byte zero and have room for
// a 32-bit object only, so a larger one gets no id.
std::optional<FileId> pack_id(size_t row, uint8_t context, uint64_t object) {
  if (row <= 254) return (FileId(row + 1) << 56) | (FileId(context) << 48) | (object & 0xFFFF'FFFF'FFFFull);
  if (row >= kMaxRows || object > 0xFFFF'FFFFull) return std::nullopt;
  return (FileId(row - 254) << 40) | (FileId(context) << 32) | object;
}

std::optional<IdParts> unpack_id(FileId id) {
  if (id == 0) return std::nullopt;
  // A nonzero top byte tells the two layouts apart. Row 300 is stored as 46 at bit 40 and comes
  // back as 46 + 254.
  if (id >> 56) return IdParts{size_t(id >> 56) - 1, uint8_t(id >> 48), id & 0xFFFF'FFFF'FFFFull};
  uint64_t r = (id >> 40) & 0xFFFF;
  if (r == 0) return std::nullopt;
  return IdParts{size_t(r) + 254, uint8_t(id >> 32), id & 0xFFFF'FFFFull};
}

Ctx physical_ctx(uint64_t root) {
  Ctx c;
  c.root = root;
  return c;
}

// The bit for byte address 2^62 marks the second tier; with 4096-byte blocks it is bit 50 of the
// block number. If tier2 is 1000, block 2^50 + 5 becomes 1005. The result is not checked against
// the device size, so callers do that.
std::optional<uint64_t> Rd::translate(uint64_t b) const {
  uint64_t t = (uint64_t(1) << 62) / block_size;
  if ((b & t) == 0) return b;
  if (!tier2) return std::nullopt;
  return arith::checked_add(b & (t - 1), *tier2);
}

// Returns a block whose checksum holds, or null. Only reads without a key use the cache, because
// its map is keyed by address alone and could not tell decrypted content apart.
Block Rd::obj(uint64_t b, const crypto::Xts* key) const {
  if (!key && cache) {
    std::lock_guard lock(cache->mutex);
    if (auto it = cache->map.find(b); it != cache->map.end()) return it->second;
  }
  auto u = translate(b);
  if (!u || *u >= block_count) return nullptr;
  auto got = device->read_vec(*u * block_size, block_size);
  if (!got || got->size() != block_size) return nullptr;
  std::vector<uint8_t>& buf = *got;
  if (key) {
    uint64_t per = block_size / 512;
    // The unit number comes from the address before translation, as in Rd::keybag.
    for (uint64_t k = 0; k < per; ++k)
      key->crypt(b * per + k, std::span<uint8_t>(buf).subspan(k * 512, 512), false);
  }
  if (!checksum_ok(buf)) return nullptr;
  auto block = std::make_shared<const std::vector<uint8_t>>(std::move(buf));
  if (!key && cache) {
    std::lock_guard lock(cache->mutex);
    // A full cache is emptied as a whole. Blocks already handed out stay valid through their
    // shared pointers.
    if (cache->map.size() >= BlockCache::kMaxBlocks || cache->bytes + block_size > BlockCache::kMaxBytes) {
      cache->map.clear();
      cache->bytes = 0;
    }
    // The lock is released during the read, so another thread may have inserted the same block;
    // its size is then not counted twice.
    if (cache->map.emplace(b, block).second) cache->bytes += block_size;
  }
  return block;
}

Block Rd::typed(uint64_t b, uint16_t type) const {
  auto block = obj(b);
  if (!block || uint16_t(le32(*block, 24)) != type) return nullptr;
  return block;
}

std::optional<uint64_t> Rd::omap_tree(uint64_t omap) const {
  auto block = typed(omap, kTypeOmap);
  if (!block) return std::nullopt;
  return le64(*block, 48);
}

// Finds the newest mapping of oid that is not later than xid, by taking the greatest key not above
// (oid, xid) at each level. With keys (7,10), (7,20) and (8,5), a lookup of 7 at 15 gives (7,10).
// The bool says whether the mapped block is encrypted.
std::optional<std::pair<uint64_t, bool>> Rd::omap_lookup(uint64_t root, uint64_t oid, uint64_t xid,
                                                         uint64_t omap_xid) const {
  uint64_t addr = root;
  // The limit on nodes read ends the descent even if damaged nodes point back at each other.
  for (int read = 1; read <= 12; ++read) {
    auto block = obj(addr);
    if (!block || le64(*block, 16) > omap_xid) return std::nullopt;
    auto node = parse_node(*block);
    if (!node || node->entries.empty()) return std::nullopt;
    const std::pair<Bytes, Bytes>* best = nullptr;
    std::pair<uint64_t, uint64_t> best_key{};
    for (const auto& e : node->entries) {
      if (e.first.size() < 16 || e.second.size() < 8) continue;
      std::pair<uint64_t, uint64_t> k{le64(e.first, 0), le64(e.first, 8)};
      if (k > std::pair{oid, xid}) continue;
      if (!best || k >= best_key) {
        best = &e;
        best_key = k;
      }
    }
    if (!best) return std::nullopt;
    if (!node->leaf) {
      addr = le64(best->second, 0);
      continue;
    }
    // The greatest key not above the target may belong to a lower oid, which means this one has no
    // mapping.
    if (best_key.first != oid || best->second.size() < 16) return std::nullopt;
    uint32_t flags = le32(best->second, 0);
    if (flags & 1) return std::nullopt;
    return std::pair{le64(best->second, 8), (flags & 4) != 0};
  }
  return std::nullopt;
}

// The entries are views into b, so the block must outlive the node.
std::optional<Node> parse_node(Bytes b) {
  if (b.size() < 96 || (le32(b, 24) & 0xFFFE) != 2) return std::nullopt;
  uint16_t flags = le16(b, 32);
  uint32_t n = le32(b, 36);
  uint64_t toc = 56 + uint64_t(le16(b, 40));
  uint64_t toc_len = le16(b, 42);
  uint64_t key_start = toc + toc_len;
  // A root node keeps 40 bytes at its end for tree information, so its values are counted back
  // from there: in a 4096-byte root, value offset 16 lies at 4040.
  uint64_t val_end = (flags & 1) ? b.size() - 40 : b.size();
  bool fixed = flags & 4;
  uint64_t esize = fixed ? 4 : 8;
  // This also bounds n by the size of the table before memory is reserved for it.
  if (val_end < key_start || toc_len / esize < n) return std::nullopt;
  Node node;
  node.leaf = flags & 2;
  node.entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t at = toc + i * esize;
    uint64_t koff, klen, voff, vlen;
    if (fixed) {
      koff = le16(b, at);
      voff = le16(b, at + 2);
      klen = 16;
      vlen = node.leaf ? 16 : 8;
    } else {
      koff = le16(b, at);
      klen = le16(b, at + 2);
      voff = le16(b, at + 4);
      vlen = le16(b, at + 6);
    }
    // An entry that points outside the block is dropped and the rest of the node is kept.
    if (voff > val_end) continue;
    uint64_t k = key_start + koff, v = val_end - voff;
    if (!bytes::fits(b, k, klen) || !bytes::fits(b, v, vlen)) continue;
    node.entries.emplace_back(b.subspan(k, klen), b.subspan(v, vlen));
  }
  return node;
}

// Visits leaf records depth first. False means that fn asked to stop; a missing, unreadable or
// repeated node returns true, so its siblings are still walked.
bool Rd::walk(const Ctx& ctx, uint64_t id, uint32_t depth, bool filter, uint64_t wanted, BlockSet& visited,
              const LeafFn& fn) const {
  if (depth > kMaxDepth) return true;
  uint64_t addr = id;
  const crypto::Xts* key = nullptr;
  if (ctx.omap_root) {
    auto m = omap_lookup(*ctx.omap_root, id, ctx.xid, ctx.omap_xid);
    if (!m) return true;
    if (m->second) {
      if (!ctx.key) return true;
      key = ctx.key.get();
    }
    addr = m->first;
  }
  // The address is recorded before the read, so loops end here and blocks that fail to read are in
  // visited too.
  if (!visited.insert(addr).second) return true;
  auto block = obj(addr, key);
  // A node written after the context's transaction does not belong to this state of the tree.
  if (!block || le64(*block, 16) > ctx.xid) return true;
  auto node = parse_node(*block);
  if (!node) return true;
  auto kid = [&](Bytes k) {
    uint64_t v = le64(k, 0);
    // The top four bits of a key hold the record type and are masked off, so filtering compares
    // object ids alone.
    return ctx.plain_keys ? v : (v & 0x0FFF'FFFF'FFFF'FFFFull);
  };
  const auto& es = node->entries;
  for (size_t i = 0; i < es.size(); ++i) {
    const auto& [k, v] = es[i];
    if (k.size() < 8) continue;
    uint64_t kv = kid(k);
    if (node->leaf) {
      if (filter && kv != wanted) continue;
      if (!fn(k, v)) return false;
      continue;
    }
    if (v.size() < 8) continue;
    if (filter) {
      if (kv > wanted) continue;
      // Skips a child whose successor still starts below wanted. The test is strict because one
      // object's records can span children: for wanted 7 and keys 3, 5, 7, 9, the children at 5
      // and 7 are entered.
      if (i + 1 < es.size() && es[i + 1].first.size() >= 8 && kid(es[i + 1].first) < wanted) continue;
    }
    if (!walk(ctx, le64(v, 0), depth + 1, filter, wanted, visited, fn)) return false;
  }
  return true;
}

std::vector<uint64_t> Rd::tree_blocks(uint64_t root) const {
  if (root == 0) return {};
  BlockSet visited;
  walk(physical_ctx(root), root, 0, false, 0, visited, [](Bytes, Bytes) { return true; });
  return {visited.begin(), visited.end()};
}

std::vector<Record> Rd::records(const Ctx& ctx, uint64_t id) const {
  std::vector<Record> out;
  BlockSet visited;
  walk(ctx, ctx.root, 0, true, id, visited, [&](Bytes k, Bytes v) {
    // The records are copied because the views end with their block.
    out.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()));
    return out.size() < kMaxRecords;
  });
  return out;
}

}  // namespace quorlin::fs::apfs
