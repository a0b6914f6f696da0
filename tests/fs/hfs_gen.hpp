// A small generator of HFS+ and HFSX volumes after Apple's published
// on-disk format (TN1150), for the structures no Linux tool writes:
// compressed files (decmpfs inline and in the resource fork), hard links and
// directory links through their hidden folders, attributes stored in forks,
// case-sensitive volumes, journaled volumes, HFS wrappers, and records of
// removed files left in free nodes, node slack and the journal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quorlin/bytes.hpp"

namespace quorlin::fs::hfs_gen {

using bytes::put_be16;
using bytes::put_be32;
using bytes::put_be64;
using Buf = std::vector<uint8_t>;

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kNode = 4096;
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// UTF-8 (any code points below U+10000) as big-endian UTF-16 units.
inline Buf utf16be(const std::string& s) {
  Buf out;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
    if (n == 2) c = (c & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F);
    if (n == 3) c = (c & 0x0F) << 12 | (uint8_t(s[i + 1]) & 0x3F) << 6 | (uint8_t(s[i + 2]) & 0x3F);
    out.push_back(uint8_t(c >> 8));
    out.push_back(uint8_t(c));
    i += n;
  }
  return out;
}

struct Item {
  uint32_t id = 0, parent = 0;
  std::string name;
  bool folder = false;
  Buf data, rsrc;
  uint8_t owner_flags = 0;
  uint16_t mode = 0;
  uint32_t special = 0, file_type = 0, creator = 0;
  std::vector<std::pair<std::string, Buf>> xattrs;  // inline unless `fork_xattrs`
  bool fork_xattrs = false;
  // When nonzero the data fork is written in this many pieces with a free
  // block between them; the extents past the eighth go to the extents
  // overflow tree.
  uint32_t fragments = 0;
};

// A catalog key: length, parent, name.
inline Buf cat_key(uint32_t parent, const std::string& name) {
  Buf n = utf16be(name);
  Buf k(8 + n.size());
  put_be16(k, 0, uint16_t(6 + n.size()));
  put_be32(k, 2, parent);
  put_be16(k, 6, uint16_t(n.size() / 2));
  std::copy(n.begin(), n.end(), k.begin() + 8);
  return k;
}

// A B-tree from sorted leaf records: node 0 the header, then leaves, then
// (when there is more than one leaf) one index node as the root. `extra`
// nodes are appended as free nodes (not marked in the map).
inline Buf build_tree(const std::vector<Buf>& recs, uint16_t max_key, std::vector<Buf> extra = {},
                      uint32_t min_nodes = 8) {
  std::vector<std::vector<const Buf*>> leaves(1);
  size_t used = 14;
  for (const Buf& r : recs) {
    if (!leaves.back().empty() && used + r.size() + 2 * (leaves.back().size() + 2) > kNode) {
      leaves.emplace_back();
      used = 14;
    }
    leaves.back().push_back(&r);
    used += r.size();
  }
  if (recs.empty()) leaves.clear();
  const uint32_t n_leaves = uint32_t(leaves.size());
  const bool index = n_leaves > 1;
  const uint32_t total = std::max<uint32_t>(min_nodes, 1 + n_leaves + index + uint32_t(extra.size()));
  Buf t(size_t(total) * kNode, 0);
  auto node = [&](uint32_t n) { return std::span<uint8_t>(t).subspan(size_t(n) * kNode, kNode); };
  auto place = [&](uint32_t n, uint8_t kind, uint8_t height, const std::vector<Buf>& rs) {
    auto b = node(n);
    b[8] = kind;
    b[9] = height;
    put_be16(b, 10, uint16_t(rs.size()));
    size_t at = 14;
    for (size_t i = 0; i < rs.size(); ++i) {
      put_be16(b, kNode - 2 - 2 * i, uint16_t(at));
      std::copy(rs[i].begin(), rs[i].end(), b.begin() + at);
      at += rs[i].size();
    }
    put_be16(b, kNode - 2 - 2 * rs.size(), uint16_t(at));
  };
  std::vector<Buf> index_recs;
  for (uint32_t i = 0; i < n_leaves; ++i) {
    std::vector<Buf> rs;
    for (const Buf* r : leaves[i]) rs.push_back(*r);
    place(1 + i, 0xFF, 1, rs);
    auto b = node(1 + i);
    put_be32(b, 0, i + 1 < n_leaves ? 2 + i : 0);
    put_be32(b, 4, i ? i : 0);
    const Buf& first = *leaves[i][0];
    size_t klen = size_t(bytes::be16(first, 0)) + 2;
    Buf ir(first.begin(), first.begin() + klen);
    ir.resize(klen + 4);
    put_be32(ir, klen, 1 + i);
    index_recs.push_back(ir);
  }
  uint32_t root = n_leaves ? 1 : 0;
  if (index) {
    root = 1 + n_leaves;
    place(root, 0, 2, index_recs);
  }
  uint32_t first_extra = 1 + n_leaves + index;
  for (size_t i = 0; i < extra.size(); ++i) {
    auto b = node(first_extra + uint32_t(i));
    std::copy(extra[i].begin(), extra[i].begin() + std::min<size_t>(extra[i].size(), kNode), b.begin());
  }
  Buf head(106, 0), user(128, 0), map(kNode - 256, 0);
  put_be16(head, 0, index ? 2 : n_leaves ? 1 : 0);
  put_be32(head, 2, root);
  put_be32(head, 6, uint32_t(recs.size()));
  put_be32(head, 10, n_leaves ? 1 : 0);
  put_be32(head, 14, n_leaves);
  put_be16(head, 18, kNode);
  put_be16(head, 20, max_key);
  put_be32(head, 22, total);
  put_be32(head, 26, total - first_extra);
  head[37] = 0;
  put_be32(head, 39, 6);  // big keys, variable index keys
  for (uint32_t n = 0; n < first_extra; ++n) map[n / 8] |= uint8_t(0x80 >> (n % 8));
  place(0, 1, 0, {head, user, map});
  return t;
}

// Sets the bytes of a leaf's free space (after its last record): stale
// copies of removed records.
inline void put_slack(Buf& tree, uint32_t node, const Buf& stale) {
  auto b = std::span<uint8_t>(tree).subspan(size_t(node) * kNode, kNode);
  uint16_t n = bytes::be16(b, 10);
  uint16_t free = bytes::be16(b, kNode - 2 - 2 * n);
  std::copy(stale.begin(), stale.end(), b.begin() + free);
}

// A leaf node holding the given records (for free nodes and the journal).
inline Buf leaf_node(const std::vector<Buf>& recs) {
  Buf t = build_tree(recs, 516, {}, 2);
  return Buf(t.begin() + kNode, t.begin() + 2 * kNode);
}

struct Volume {
  bool hfsx = false;
  bool journal = false;
  uint64_t wrapper = 0;  // when nonzero: an HFS wrapper, the HFS+ volume this many bytes in
  std::string name = "Gen";
  std::vector<Item> items;
  std::vector<Item> freed;    // removed files whose records lie in a free catalog node
  std::vector<Item> slack;    // removed files whose records lie after the first leaf's last record
  std::vector<Item> journaled;  // removed files whose records lie in a leaf copied into the journal
  // Extents records of removed files left in a free node of the extents
  // tree: (file id, fork-relative start block, the bytes those extents hold).
  std::vector<std::tuple<uint32_t, uint32_t, Buf>> freed_extents;
  bool header_in_journal = false;  // the journal holds a copy of the catalog's header node
  uint32_t total_blocks = 1024;
};

class Builder {
 public:
  explicit Builder(const Volume& v) : v_(v), img_(size_t(v.total_blocks) * kBlock, 0), next_(1) {}

  Buf build();

  // Writes bytes at fresh blocks; answers (start block, block count).
  std::pair<uint32_t, uint32_t> put(const Buf& b) {
    uint32_t count = uint32_t((b.size() + kBlock - 1) / kBlock);
    uint32_t start = next_;
    std::copy(b.begin(), b.end(), img_.begin() + size_t(start) * kBlock);
    next_ += count;
    return {start, count};
  }

  // An 80-byte fork-data record of bytes written at fresh blocks.
  // The data fork of `id` in `pieces` pieces with gaps between them: the
  // fork-data record, and extents-overflow records for the extents past
  // the first eight.
  Buf fragmented_fork(uint32_t id, const Buf& b, uint32_t pieces) {
    const size_t per = (b.size() + pieces - 1) / pieces / kBlock * kBlock + kBlock;
    std::vector<std::pair<uint32_t, uint32_t>> exts;
    for (size_t at = 0; at < b.size(); at += per) {
      exts.push_back(put(Buf(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(std::min(b.size(), at + per)))));
      ++next_;  // the gap
    }
    Buf f(80, 0);
    put_be64(f, 0, b.size());
    uint32_t total = 0;
    for (const auto& e : exts) total += e.second;
    put_be32(f, 12, total);
    uint32_t covered = 0;
    for (size_t i = 0; i < exts.size(); ++i) {
      if (i < 8) {
        put_be32(f, 16 + 8 * i, exts[i].first);
        put_be32(f, 20 + 8 * i, exts[i].second);
      } else if ((i - 8) % 8 == 0) {
        Buf r(76, 0);
        put_be16(r, 0, 10);
        put_be32(r, 4, id);
        put_be32(r, 8, covered);
        ext_recs_.push_back(r);
      }
      if (i >= 8) {
        Buf& r = ext_recs_.back();
        put_be32(r, 12 + 8 * ((i - 8) % 8), exts[i].first);
        put_be32(r, 16 + 8 * ((i - 8) % 8), exts[i].second);
      }
      covered += exts[i].second;
    }
    return f;
  }

  std::vector<Buf> ext_recs_;  // live extents-overflow records

  Buf fork(const Buf& b) {
    Buf f(80, 0);
    put_be64(f, 0, b.size());
    if (b.empty()) return f;
    auto [start, count] = put(b);
    put_be32(f, 12, count);
    put_be32(f, 16, start);
    put_be32(f, 20, count);
    return f;
  }

 private:
  const Volume& v_;
  Buf img_;
  uint32_t next_;
};

inline Buf cat_record(Builder& b, const Item& it) {
  Buf k = cat_key(it.parent, it.name);
  Buf d(it.folder ? 88 : 248, 0);
  put_be16(d, 0, it.folder ? 1 : 2);
  put_be32(d, 8, it.id);
  put_be32(d, 12, 3700000000u);
  put_be32(d, 16, 3700000001u);
  put_be32(d, 24, 3700000002u);
  d[41] = it.owner_flags;
  put_be16(d, 42, it.mode ? it.mode : it.folder ? 040755 : 0100644);
  put_be32(d, 44, it.special);
  if (!it.folder) {
    put_be32(d, 48, it.file_type);
    put_be32(d, 52, it.creator);
    Buf df = it.fragments ? b.fragmented_fork(it.id, it.data, it.fragments) : b.fork(it.data);
    Buf rf = b.fork(it.rsrc);
    std::copy(df.begin(), df.end(), d.begin() + 88);
    std::copy(rf.begin(), rf.end(), d.begin() + 168);
  }
  k.insert(k.end(), d.begin(), d.end());
  return k;
}

inline Buf thread_record(uint32_t id, uint32_t parent, const std::string& name, bool folder) {
  Buf k = cat_key(id, "");
  Buf n = utf16be(name);
  Buf d(10 + n.size(), 0);
  put_be16(d, 0, folder ? 3 : 4);
  put_be32(d, 4, parent);
  put_be16(d, 8, uint16_t(n.size() / 2));
  std::copy(n.begin(), n.end(), d.begin() + 10);
  k.insert(k.end(), d.begin(), d.end());
  return k;
}

inline Buf attr_record(Builder& b, uint32_t id, const std::string& name, const Buf& value, bool as_fork) {
  Buf n = utf16be(name);
  Buf k(14 + n.size(), 0);
  put_be16(k, 0, uint16_t(12 + n.size()));
  put_be32(k, 4, id);
  put_be16(k, 12, uint16_t(n.size() / 2));
  std::copy(n.begin(), n.end(), k.begin() + 14);
  Buf d;
  if (as_fork) {
    d.assign(88, 0);
    put_be32(d, 0, 0x20);
    Buf f = b.fork(value);
    std::copy(f.begin(), f.end(), d.begin() + 8);
  } else {
    d.assign(16 + ((value.size() + 1) & ~size_t(1)), 0);
    put_be32(d, 0, 0x10);
    put_be32(d, 12, uint32_t(value.size()));
    std::copy(value.begin(), value.end(), d.begin() + 16);
  }
  k.insert(k.end(), d.begin(), d.end());
  return k;
}

// Catalog keys order by parent id, then by name (binary UTF-16: the order
// of an HFSX volume; the generated names make it the HFS+ order too).
inline bool key_less(const Buf& a, const Buf& b) {
  uint32_t pa = bytes::be32(a, 2), pb = bytes::be32(b, 2);
  if (pa != pb) return pa < pb;
  size_t la = bytes::be16(a, 6) * 2, lb = bytes::be16(b, 6) * 2;
  return std::lexicographical_compare(a.begin() + 8, a.begin() + 8 + la, b.begin() + 8, b.begin() + 8 + lb);
}

inline bool attr_less(const Buf& a, const Buf& b) {
  uint32_t pa = bytes::be32(a, 4), pb = bytes::be32(b, 4);
  if (pa != pb) return pa < pb;
  size_t la = bytes::be16(a, 12) * 2, lb = bytes::be16(b, 12) * 2;
  return std::lexicographical_compare(a.begin() + 14, a.begin() + 14 + la, b.begin() + 14, b.begin() + 14 + lb);
}

inline Buf Builder::build() {
  const uint64_t total = v_.total_blocks;
  // Block 0 holds the boot blocks and the volume header; the bitmap follows.
  auto bitmap_at = put(Buf(kBlock, 0));
  std::vector<Buf> cat, attrs;
  Item root;
  root.id = 2;
  root.parent = 1;
  root.name = v_.name;
  root.folder = true;
  cat.push_back(cat_record(*this, root));
  cat.push_back(thread_record(2, 1, v_.name, true));
  for (const Item& it : v_.items) {
    cat.push_back(cat_record(*this, it));
    cat.push_back(thread_record(it.id, it.parent, it.name, it.folder));
    for (const auto& [name, value] : it.xattrs) attrs.push_back(attr_record(*this, it.id, name, value, it.fork_xattrs));
  }
  std::sort(cat.begin(), cat.end(), key_less);
  std::sort(attrs.begin(), attrs.end(), attr_less);
  auto records_of = [&](const std::vector<Item>& items) {
    std::vector<Buf> out;
    for (const Item& it : items) out.push_back(cat_record(*this, it));
    return out;
  };
  std::vector<Buf> free_nodes;
  if (!v_.freed.empty()) free_nodes.push_back(leaf_node(records_of(v_.freed)));
  std::vector<Buf> ext_free;
  if (!v_.freed_extents.empty()) {
    std::vector<Buf> recs;
    for (const auto& [id, start, data] : v_.freed_extents) {
      Buf r(76, 0);
      put_be16(r, 0, 10);
      put_be32(r, 4, id);
      put_be32(r, 8, start);
      auto [at, count] = put(data);
      put_be32(r, 12, at);
      put_be32(r, 16, count);
      recs.push_back(r);
    }
    ext_free.push_back(leaf_node(recs));
  }
  Buf ext_tree = build_tree(ext_recs_, 10, ext_free, 2);
  Buf cat_tree = build_tree(cat, 516, free_nodes);
  if (!v_.slack.empty()) {
    Buf stale;
    for (const Buf& r : records_of(v_.slack)) stale.insert(stale.end(), r.begin(), r.end());
    put_slack(cat_tree, 1, stale);
  }
  const std::vector<Buf> journal_recs = records_of(v_.journaled);
  Buf attr_tree = build_tree(attrs, 266);
  Buf vh(512, 0);
  vh[0] = 'H';
  vh[1] = v_.hfsx ? 'X' : '+';
  put_be16(vh, 2, v_.hfsx ? 5 : 4);
  uint32_t attributes = 0x100;
  if (v_.journal) {
    attributes |= 0x2000;
    Buf journal(kBlock * 4, 0);
    if (!journal_recs.empty()) {
      Buf node = leaf_node(journal_recs);
      std::copy(node.begin(), node.end(), journal.begin() + 1536);
    }
    if (v_.header_in_journal) std::copy_n(cat_tree.begin(), kNode, journal.begin() + 8192);
    auto [jstart, jcount] = put(journal);
    Buf jib(kBlock, 0);
    put_be32(jib, 0, 1);
    put_be64(jib, 36, uint64_t(jstart) * kBlock);
    put_be64(jib, 44, journal.size());
    auto [ib, _] = put(jib);
    put_be32(vh, 12, ib);
    (void)jcount;
  }
  put_be32(vh, 4, attributes);
  put_be32(vh, 16, 3700000000u);
  put_be32(vh, 20, 3700000100u);
  put_be32(vh, 40, kBlock);
  put_be32(vh, 44, uint32_t(total));
  auto write_fork = [&](size_t at, const Buf& content) {
    Buf f = fork(content);
    std::copy(f.begin(), f.end(), vh.begin() + at);
  };
  write_fork(192, ext_tree);
  write_fork(272, cat_tree);
  write_fork(352, attr_tree);
  // The bitmap: blocks in use up to here, and the last block (the
  // alternate header).
  uint32_t used_blocks = next_ + 1;
  put_be32(vh, 48, uint32_t(total) - used_blocks);
  Buf bitmap(kBlock, 0);
  for (uint32_t blk = 0; blk < next_; ++blk) bitmap[blk / 8] |= uint8_t(0x80 >> (blk % 8));
  bitmap[(total - 1) / 8] |= uint8_t(0x80 >> ((total - 1) % 8));
  std::copy(bitmap.begin(), bitmap.end(), img_.begin() + size_t(bitmap_at.first) * kBlock);
  Buf af(80, 0);
  put_be64(af, 0, kBlock);
  put_be32(af, 12, 1);
  put_be32(af, 16, bitmap_at.first);
  put_be32(af, 20, 1);
  std::copy(af.begin(), af.end(), vh.begin() + 112);
  std::copy(vh.begin(), vh.end(), img_.begin() + 1024);
  std::copy(vh.begin(), vh.end(), img_.end() - 1024);
  if (!v_.wrapper) return img_;
  // An HFS wrapper of 512-byte blocks whose embedded volume starts
  // `wrapper` bytes in (first allocation block at sector 16).
  Buf out(v_.wrapper + img_.size() + 4096, 0);
  std::copy(img_.begin(), img_.end(), out.begin() + v_.wrapper);
  auto mdb = std::span<uint8_t>(out).subspan(1024, 512);
  mdb[0] = 'B';
  mdb[1] = 'D';
  put_be16(mdb, 18, uint16_t(std::min<uint64_t>(out.size() / 512 - 32, 65535)));
  put_be32(mdb, 20, 512);
  put_be16(mdb, 28, 16);
  mdb[36] = 7;
  std::copy_n("Wrapper", 7, mdb.begin() + 37);
  mdb[124] = 'H';
  mdb[125] = '+';
  put_be16(mdb, 126, uint16_t((v_.wrapper - 16 * 512) / 512));
  return out;
}

}  // namespace quorlin::fs::hfs_gen
