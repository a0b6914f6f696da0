// Stored extents and forks, extents-overflow, catalog and attribute records.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::hfs {

using bytes::be16;
using bytes::be32;
using bytes::be64;

namespace {

// Reads at most `max` extents, each a start and a count of 32 bits (HFS Plus) or 16 bits (HFS).
// The list ends at the first count of zero or where the bytes run out, so a short record gives a
// shorter list and no extent in it is empty.
ExtentList read_exts(Bytes b, size_t max, bool plus) {
  ExtentList out;
  const size_t width = plus ? 8 : 4;
  for (size_t i = 0; i < max && bytes::fits(b, i * width, width); ++i) {
    ExtentDesc d = plus ? ExtentDesc{be32(b, i * 8), be32(b, i * 8 + 4)}
                        : ExtentDesc{be16(b, i * 4), be16(b, i * 4 + 2)};
    if (d.count == 0) break;
    out.push_back(d);
  }
  return out;
}

// `count` big-endian UTF-16 units from `at`; units outside the bytes read as 0.
std::string utf16be(Bytes b, size_t at, size_t count) {
  std::vector<uint16_t> units(count);
  for (size_t i = 0; i < count; ++i) units[i] = be16(b, at + 2 * i);
  return util::utf16_to_utf8(units);
}

// A catalog name as a path component: the volume keeps a ':' of the name as
// '/' (':' was the separator of its paths), so '/' is shown as ':' again, as
// the Mac shows it, and no name reads as a path of two parts.
std::string component(std::string name) {
  std::replace(name.begin(), name.end(), '/', ':');
  return name;
}

}  // namespace

ExtentList plus_exts(Bytes b) { return read_exts(b, 8, true); }
ExtentList hfs_exts(Bytes b) { return read_exts(b, 3, false); }

// `blocks` is the total for the whole fork, not for the eight extents stored here; mk_fork
// compares the two to learn whether overflow records are needed.
RawFork plus_fork(Bytes b) { return RawFork{plus_exts(bytes::sub(b, 16, 64)), be64(b, 0), be32(b, 12)}; }

// The key length must be exactly 7 or 10, or the record is refused. The least sizes take in a full
// extent list: 8 + 12 = 20 bytes for HFS, 12 + 64 = 76 for HFS Plus.
std::optional<ExtRecord> parse_ext(bool plus, Bytes r) {
  if (!plus) {
    if (r.size() < 20 || r[0] != 7) return std::nullopt;
    return ExtRecord{be32(r, 2), r[1], be16(r, 6), hfs_exts(bytes::sub(r, 8, 12))};
  }
  if (r.size() < 76 || be16(r, 0) != 10) return std::nullopt;
  return ExtRecord{be32(r, 4), r[2], be32(r, 8), plus_exts(bytes::sub(r, 12, 64))};
}

OverflowMap load_overflow(const io::BlockIo& dev, const BTree& tree, bool plus) {
  OverflowMap out;
  uint64_t count = 0;
  tree.leaves(dev, [&](Bytes r) {
    auto e = parse_ext(plus, r);
    // Only records that parse count towards the limit. Past 1048576 of them the rest are ignored,
    // which bounds the memory a damaged tree can take.
    if (!e || ++count > 1048576) return;
    out[{e->file_id, e->fork_type}].emplace_back(e->start, std::move(e->extents));
  });
  return out;
}

// Turns a stored fork into byte runs on the device. Null maps are skipped, and a fork whose own
// extents cover all its blocks never looks at the overflow records.
Fork mk_fork(uint64_t base, uint64_t block_size, std::span<const OverflowMap* const> maps, uint32_t file_id,
             uint8_t fork_type, const RawFork& raw) {
  ExtentList exts = raw.extents;
  uint64_t covered = 0;
  for (const auto& e : exts) covered += e.count;
  if (covered < raw.blocks) {
    std::vector<std::pair<uint32_t, const ExtentList*>> gathered;
    for (const OverflowMap* m : maps) {
      if (!m) continue;
      auto it = m->find({file_id, fork_type});
      if (it == m->end()) continue;
      for (const auto& [start, list] : it->second) gathered.emplace_back(start, &list);
    }
    // The chain below is followed in one pass, so the records must come in order of their first
    // block, whatever order the maps held them in.
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [start, list] : gathered) {
      // A record is taken only if it starts where the blocks so far end. With 60 of 100 blocks
      // covered, records at 60 (30 blocks), 60 again and 90 (10 blocks) bring the total to 90,
      // skip the duplicate, then reach 100. After a gap nothing more fits, so later data is never
      // placed at a wrong offset.
      if (start != covered || covered >= raw.blocks || exts.size() >= 65536) continue;
      for (const auto& e : *list) {
        exts.push_back(e);
        covered += e.count;
      }
    }
  }
  Fork f;
  for (const auto& e : exts)
    f.add(arith::sat_add(base, arith::sat_mul<uint64_t>(e.start, block_size)),
          arith::sat_mul<uint64_t>(e.count, block_size));
  // The size is the recorded one, even when the runs found cover less.
  f.size = raw.size;
  return f;
}

// Splits a record's key into name, parent id and `data`, the offset where the record's body
// starts.
std::optional<Key> parse_key(bool plus, Bytes r) {
  if (!plus) {
    size_t k = r.empty() ? 0 : r[0];
    size_t n = r.size() < 7 ? 0 : r[6];
    // The key must lie inside the record and be long enough for the name it claims, which keeps
    // the subspan below in bounds.
    if (k <= 5 || k >= r.size() || k + 1 < n + 7) return std::nullopt;
    // The length byte does not count itself, and the body starts on an even offset: a key length
    // of 10 ends at 11, so the body is at 12.
    return Key{component(mac_roman(r.subspan(7, n))), be32(r, 2), (k + 2) & ~size_t(1)};
  }
  if (r.size() < 2) return std::nullopt;
  size_t k = be16(r, 0);
  size_t n = r.size() < 8 ? 0 : be16(r, 6);
  if (k <= 5 || k + 2 > r.size() || k + 2 < 2 * n + 8) return std::nullopt;
  return Key{component(utf16be(r, 8, n)), be32(r, 2), k + 2};
}

uint16_t cat_type(bool plus, Bytes r) {
  auto k = parse_key(plus, r);
  if (!k) return 0;
  return plus ? be16(r, k->data) : bytes::u8(r, k->data);
}

std::optional<Rec> parse_cat(bool plus, uint64_t block_size, Bytes r) {
  auto key = parse_key(plus, r);
  // Rounding up to an even offset can put an HFS body one byte past the end of the record, where
  // subspan would be undefined.
  if (!key || key->data > r.size()) return std::nullopt;
  Bytes d = r.subspan(key->data);
  Rec rec;
  rec.name = std::move(key->name);
  rec.parent = key->parent;
  size_t fixed;
  if (plus) {
    if (d.size() < 2) return std::nullopt;
    uint16_t type = be16(d, 0);
    fixed = type == 1 ? 88 : type == 2 ? 248 : 0;
    if (fixed == 0 || d.size() < fixed) return std::nullopt;
    rec.folder = type == 1;
    rec.flags = be16(d, 2);
    rec.id = be32(d, 8);
    rec.create = be32(d, 12);
    rec.modify = be32(d, 16);
    rec.access = be32(d, 24);
    rec.owner_flags = d[41];
    rec.mode = be16(d, 42);
    rec.special = be32(d, 44);
    if (!rec.folder) {
      rec.file_type = be32(d, 48);
      rec.creator = be32(d, 52);
      rec.data = plus_fork(d.subspan(88, 80));
      rec.rsrc = plus_fork(d.subspan(168, 80));
    }
  } else {
    if (d.empty()) return std::nullopt;
    uint8_t type = d[0];
    fixed = type == 2 ? 102 : type == 1 ? 70 : 0;
    if (fixed == 0 || d.size() < fixed) return std::nullopt;
    rec.folder = type == 1;
    if (rec.folder) {
      rec.flags = be16(d, 2);
      rec.id = be32(d, 6);
      rec.create = be32(d, 10);
      rec.modify = be32(d, 14);
    } else {
      // HFS stores a fork's allocated length in bytes, so it is divided into blocks here: 12288
      // bytes in blocks of 4096 make 3. The floor of 1 avoids a division by zero.
      const uint64_t bs = std::max<uint64_t>(block_size, 1);
      rec.flags = d[2];
      rec.file_type = be32(d, 4);
      rec.creator = be32(d, 8);
      rec.id = be32(d, 20);
      rec.create = be32(d, 44);
      rec.modify = be32(d, 48);
      rec.data = RawFork{hfs_exts(d.subspan(74, 12)), be32(d, 26), uint32_t(be32(d, 30) / bs)};
      rec.rsrc = RawFork{hfs_exts(d.subspan(86, 12)), be32(d, 36), uint32_t(be32(d, 40) / bs)};
    }
  }
  // The length of key and body, rounded up to even: a body at 18 with 88 fixed bytes gives 106.
  rec.len = (key->data + fixed + 1) & ~size_t(1);
  if (rec.id == 0 || rec.parent == 0) return std::nullopt;
  return rec;
}

// A thread record leads from an id, held in its key, back to the parent and name of that file or
// folder. Types 3 and 4 are the folder and file threads in both formats.
std::optional<std::pair<uint32_t, std::string>> parse_thread(bool plus, Bytes r) {
  auto key = parse_key(plus, r);
  if (!key) return std::nullopt;
  Bytes d = bytes::sub(r, key->data);
  if (plus) {
    uint16_t type = be16(d, 0);
    if (type != 3 && type != 4) return std::nullopt;
    uint32_t parent = d.size() < 8 ? 0 : be32(d, 4);
    size_t n = d.size() <= 9 ? 0 : std::min<size_t>(be16(d, 8), 255);
    return std::pair{parent, component(utf16be(d, 10, n))};
  }
  if (d.empty() || (d[0] != 3 && d[0] != 4)) return std::nullopt;
  uint32_t parent = d.size() < 14 ? 0 : be32(d, 10);
  size_t n = d.size() < 15 ? 0 : std::min<size_t>(d[14], 31);
  if (d.size() < 15 + n) return std::nullopt;
  return std::pair{parent, component(mac_roman(d.subspan(15, n)))};
}

// Returns 0 for anything parse_thread refuses. An HFS Plus thread is as long as its name needs, 10
// + 2 * 5 = 20 bytes for five units, while an HFS one has a fixed 46: 14 bytes, then a length byte
// and 31 for the name.
size_t thread_len(bool plus, Bytes r) {
  auto key = parse_key(plus, r);
  if (!key || !parse_thread(plus, r)) return 0;
  size_t fixed = plus ? 10 + 2 * std::min<size_t>(be16(r, key->data + 8), 255) : 46;
  return (key->data + fixed + 1) & ~size_t(1);
}

std::optional<AttrRecord> parse_attr(Bytes r) {
  if (r.size() < 2) return std::nullopt;
  size_t k = be16(r, 0);
  size_t n = r.size() < 14 ? 0 : be16(r, 12);
  // The 14 bytes before the name include the 2-byte length, which `k` leaves out; hence k + 2 on
  // one side and a least `k` of 12.
  if (k < 12 || n >= 128 || k + 2 < 2 * n + 14) return std::nullopt;
  AttrRecord out;
  out.name = utf16be(r, 14, n);
  out.file_id = be32(r, 4);
  const size_t d = k + 2;
  if (!bytes::fits(r, d, 4)) return std::nullopt;
  Bytes data = r.subspan(d);
  switch (be32(data, 0)) {
    case 0x10: {
      uint64_t s = data.size() < 16 ? 0 : be32(data, 12);
      // The value's length comes from the record itself, so it is checked before the bytes are
      // copied.
      if (!bytes::fits(data, 16, s)) return std::nullopt;
      Bytes v = data.subspan(16, size_t(s));
      out.value = AttrInline{{v.begin(), v.end()}};
      break;
    }
    case 0x20:
      if (data.size() < 88) return std::nullopt;
      out.value = plus_fork(data.subspan(8, 80));
      break;
    case 0x30:
      if (data.size() < 72) return std::nullopt;
      // This form continues an attribute's extents; the block it starts at is in the key, at 8,
      // not in the body.
      out.value = AttrExtents{be32(r, 8), plus_exts(data.subspan(8, 64))};
      break;
    default:
      return std::nullopt;
  }
  return out;
}

}  // namespace quorlin::fs::hfs
