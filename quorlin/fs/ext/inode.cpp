// Group descriptors, inodes, block maps (extents, indirect blocks, inline
// data) and reading an inode's bytes.
#include <algorithm>
#include <cstring>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;
using bytes::le32;

namespace {

constexpr uint64_t kMaxExtentLen = 32768;
constexpr uint64_t kMaxExtentNodes = 65536;

// Appends a run, or grows the last one when this one continues it.
bool add_run(Runs& runs, uint64_t logical, uint64_t physical, uint64_t count) {
  if (!runs.empty()) {
    Run& last = runs.back();
    if (last.logical + last.count == logical && last.physical + last.count == physical) {
      last.count += count;
      return true;
    }
  }
  if (runs.size() >= kMaxRuns) return false;
  runs.push_back({logical, physical, count});
  return true;
}

// A time from its 32-bit field at `at` and, when the inode's extra part
// reaches it, its extra field at `extra_at` (epoch bits in the low two bits,
// nanoseconds above them).
Time inode_time(Bytes b, size_t at, size_t extra_at, size_t inode_end) {
  Time t{static_cast<int32_t>(le32(b, at)), 0};
  if (extra_at + 4 <= inode_end) {
    const uint32_t extra = le32(b, extra_at);
    t.secs += int64_t(extra & 3) << 32;
    t.nanos = std::min<uint32_t>(extra >> 2, 999'999'999);
  }
  return t;
}

}  // namespace

Inode parse_inode(Bytes b) {
  Inode i;
  i.raw.assign(b.begin(), b.end());
  i.mode = le16(b, 0x00);
  i.size = uint64_t(le32(b, 0x6C)) << 32 | le32(b, 0x04);
  uint16_t extra = b.size() >= 132 ? le16(b, 0x80) : 0;
  // The bytes the inode's extra part covers: 128 plus its stated size, as far
  // as the record holds them.
  size_t end = b.size() >= 132 ? std::min<size_t>(b.size(), 128 + size_t(extra)) : 0;
  i.ctime = inode_time(b, 0x0C, 0x84, end);
  i.mtime = inode_time(b, 0x10, 0x88, end);
  i.atime = inode_time(b, 0x08, 0x8C, end);
  i.dtime = le32(b, 0x14);
  i.links = le16(b, 0x1A);
  i.flags = le32(b, 0x20);
  std::copy_n(bytes::sub(b, 0x28, 60).begin(), std::min<size_t>(60, bytes::sub(b, 0x28, 60).size()), i.block.begin());
  i.generation = le32(b, 0x64);
  i.xattr_block = uint64_t(le16(b, 0x76)) << 32 | le32(b, 0x68);
  if (b.size() >= 148 && extra >= 20) {
    i.has_crtime = true;
    i.crtime = inode_time(b, 0x90, 0x94, end);
  }
  return i;
}

uint64_t Ext::desc_offset(uint64_t group) const {
  uint64_t per = sb_.block_size / sb_.desc_size;
  uint64_t block;
  if ((sb_.incompat & kIncompatMetaBg) && group / per >= sb_.first_meta_bg) {
    uint64_t first = per * (group / per);
    block = first * sb_.blocks_per_group + sb_.first_data_block + (sb_.has_super(first) ? 1 : 0);
  } else {
    // The table follows the superblock's block. That is the first data
    // block, except on 1 KiB-block bigalloc volumes, whose first data block
    // is 0 while the superblock still sits in block 1.
    uint64_t sb_block = (sb_.first_data_block == 0 && sb_.block_size == 1024) ? 1 : sb_.first_data_block;
    block = group / per + sb_block + 1;
  }
  return block * sb_.block_size + uint64_t(sb_.desc_size) * (group % per);
}

GroupDesc GroupDesc::parse(Bytes d) {
  const bool wide = d.size() >= 64;
  auto wide32 = [&](size_t lo, size_t hi) { return le32(d, lo) | (wide ? uint64_t(le32(d, hi)) << 32 : 0); };
  auto wide16 = [&](size_t lo, size_t hi) { return le16(d, lo) | (wide ? uint64_t(le16(d, hi)) << 16 : 0); };
  GroupDesc g;
  g.block_bitmap = wide32(0x00, 0x20);
  g.inode_bitmap = wide32(0x04, 0x24);
  g.inode_table = wide32(0x08, 0x28);
  g.used_dirs = wide16(0x10, 0x30);
  g.unused_inodes = wide16(0x1C, 0x32);
  g.flags = d.size() >= 20 ? le16(d, 0x12) : 0;
  return g;
}

Result<GroupDesc> Ext::desc(uint64_t group) {
  uint64_t off = desc_offset(group);
  uint64_t block = off / sb_.block_size;
  uint64_t in = off % sb_.block_size;
  std::shared_ptr<const std::vector<uint8_t>> data = desc_cache_.lookup(block).value_or(nullptr);
  if (!data) {
    auto got = dev_->read_vec(block * sb_.block_size, sb_.block_size);
    if (!got) return fail(got.error());
    data = std::make_shared<const std::vector<uint8_t>>(std::move(*got));
    desc_cache_.insert(block, data);
  }
  if (in + sb_.desc_size > data->size()) return fail(ErrorKind::InvalidData, "group descriptor past its block");
  return GroupDesc::parse(Bytes(*data).subspan(static_cast<size_t>(in), sb_.desc_size));
}

Result<uint64_t> Ext::inode_table(uint64_t group) {
  if (group >= sb_.group_count) return fail(ErrorKind::InvalidData, "block group out of range");
  auto d = desc(group);
  if (!d) return fail(d.error());
  uint64_t table = d->inode_table;
  if (table >= sb_.block_count || table > UINT64_MAX / sb_.block_size)
    return fail(ErrorKind::InvalidData, "inode table outside the volume");
  return table;
}

Result<Inode> Ext::inode(uint64_t number) {
  if (number == 0 || number > sb_.inode_count) return fail(ErrorKind::InvalidData, "inode number out of range");
  uint32_t n = static_cast<uint32_t>(number - 1);
  uint64_t group = n / sb_.inodes_per_group;
  uint64_t index = n % sb_.inodes_per_group;
  auto table = inode_table(group);
  if (!table) return fail(table.error());
  // Inodes are cut from cached slices of their group's table: a walk over a
  // folder's entries or over a group reads each slice once.
  const uint64_t per_slice = std::max<uint64_t>(kInodeSlice / sb_.inode_size, 1);
  const uint64_t first = index / per_slice * per_slice;
  const uint64_t count = std::min<uint64_t>(per_slice, sb_.inodes_per_group - first);
  const uint64_t slice_off = *table * sb_.block_size + first * sb_.inode_size;
  auto slice = inode_slices_.lookup(slice_off);
  if (!slice) {
    auto got = dev_->read_vec(slice_off, count * sb_.inode_size);
    // A table cut short by the end of the device still gives the inodes
    // that are there.
    if (!got) got = dev_->read_vec(slice_off + (index - first) * sb_.inode_size, sb_.inode_size);
    if (!got) return fail(got.error());
    if (got->size() != count * sb_.inode_size) {
      if (got->size() < 128) return fail(ErrorKind::InvalidData, "short inode");
      Inode lone = parse_inode(*got);
      lone.size = std::min(lone.size, addressable(lone));
      return lone;
    }
    slice = std::make_shared<const std::vector<uint8_t>>(std::move(*got));
    inode_slices_.insert(slice_off, *slice);
  }
  Bytes raw = bytes::sub(**slice, (index - first) * sb_.inode_size, sb_.inode_size);
  if (raw.size() < 128) return fail(ErrorKind::InvalidData, "short inode");
  Inode ino = parse_inode(raw);
  ino.size = std::min(ino.size, addressable(ino));
  return ino;
}

uint64_t Ext::addressable(const Inode& ino) const {
  const uint64_t bs = sb_.block_size;
  // Extent trees address 2^32 logical blocks.
  if (ino.extents()) return arith::sat_mul(uint64_t(1) << 32, bs);
  // Inline data and short link targets live in the inode itself.
  if (ino.inline_data() || ino.fast_link()) return ino.size;
  // Block maps: 12 direct pointers, then single, double and triple
  // indirect blocks of bs / 4 pointers each.
  const uint64_t p = bs / 4;
  const uint64_t p2 = arith::sat_mul(p, p);
  const uint64_t blocks = arith::sat_add(arith::sat_add(12 + p, p2), arith::sat_mul(p2, p));
  return arith::sat_mul(blocks, bs);
}

std::optional<std::vector<uint8_t>> Ext::read_block(uint64_t block) const {
  if (block >= sb_.block_count) return std::nullopt;
  auto got = dev_->read_vec(block * sb_.block_size, sb_.block_size);
  if (!got) return std::nullopt;
  return std::move(*got);
}

namespace {

// One extent-tree walk. `reads` bounds the child nodes fetched: a real tree
// of a million extents has a few thousand nodes, while a hostile one whose
// index entries all point at one index block would otherwise be read
// entries^depth times. Logical blocks only go up in a sound tree: an extent
// or index entry that overlaps or goes back (a node reached twice) ends the
// walk, so that a tree cannot map the same blocks again and again.
struct ExtentWalk {
  const BlockReader& read;
  Runs& runs;
  uint64_t reads = 0;
  uint64_t next_logical = 0;
  bool broken = false;
};

void extents_walk(Bytes node, uint32_t budget, ExtentWalk& w) {
  if (node.size() < 12 || le16(node, 0) != 0xF30A) return;
  size_t entries = std::min<size_t>(le16(node, 2), (node.size() - 12) / 12);
  bool leaf = le16(node, 6) == 0;
  for (size_t k = 0; k < entries && !w.broken; ++k) {
    size_t e = 12 + 12 * k;
    const uint64_t logical = le32(node, e);
    if (logical < w.next_logical) {
      w.broken = true;
      return;
    }
    if (leaf) {
      uint64_t len = le16(node, e + 4);
      if (len == 0 || len > kMaxExtentLen) continue;
      uint64_t phys = uint64_t(le16(node, e + 6)) << 32 | le32(node, e + 8);
      add_run(w.runs, logical, phys, len);
      w.next_logical = logical + len;
      continue;
    }
    if (budget == 0 || w.runs.size() > kMaxRuns - 1 || w.reads >= kMaxExtentNodes) continue;
    uint64_t child = uint64_t(le16(node, e + 8)) << 32 | le32(node, e + 4);
    ++w.reads;
    if (auto blk = w.read(child)) extents_walk(*blk, budget - 1, w);
  }
}

}  // namespace

void parse_extents(Bytes node, uint32_t budget, const BlockReader& read, Runs& runs) {
  ExtentWalk w{read, runs};
  extents_walk(node, budget, w);
}

void BlockMap::walk(uint32_t ptr, unsigned level) {
  if (counter >= limit || runs.size() > kMaxRuns - 1) return;
  if (level == 0) {
    if (ptr != 0) add_run(runs, counter, ptr, 1);
    ++counter;
    return;
  }
  std::optional<std::vector<uint8_t>> blk;
  if (ptr != 0 && reads < max_reads()) {
    ++reads;
    blk = read(ptr);
  }
  if (!blk || blk->size() < per_block * 4) {
    uint64_t skip = 1;
    for (unsigned l = 0; l < level; ++l) skip *= per_block;
    counter = arith::sat_add(counter, skip);
    return;
  }
  for (uint64_t k = 0; k < per_block && counter < limit && runs.size() <= kMaxRuns - 1; ++k)
    walk(le32(*blk, 4 * k), level - 1);
}

void parse_blockmap(Bytes pointers, uint64_t limit, uint64_t per_block, const BlockReader& read, Runs& runs,
                    uint64_t max_indirect) {
  BlockMap m{limit, per_block, read, runs};
  m.max_indirect = max_indirect;
  for (unsigned k = 0; k < 15; ++k) m.walk(le32(pointers, 4 * k), k < 12 ? 0 : k - 11);
}

Runs Ext::runs(const Inode& ino) const {
  Runs out;
  if (ino.inline_data() || ino.fast_link()) return out;
  BlockReader reader = [this](uint64_t b) { return read_block(b); };
  if (ino.extents()) {
    parse_extents(ino.block, 5, reader, out);
    return out;
  }
  uint64_t bs = sb_.block_size;
  // A sparse file's logical blocks may lie far past the volume's block
  // count; the walk is bounded by its indirect-block reads instead.
  uint64_t limit = ino.size / bs + (ino.size % bs ? 1 : 0);
  parse_blockmap(ino.block, limit, bs / 4, reader, out, sb_.block_count);
  return out;
}

std::shared_ptr<const Runs> Ext::runs_cached(const Inode& ino) {
  RunsKey key{ino.block, ino.size, ino.flags};
  {
    std::lock_guard lk(runs_mu_);
    if (runs_key_ && *runs_key_ == key) return runs_val_;
  }
  auto val = std::make_shared<const Runs>(runs(ino));
  std::lock_guard lk(runs_mu_);
  runs_key_ = key;
  runs_val_ = val;
  return val;
}

std::vector<uint8_t> inline_data(const Inode& ino) {
  std::vector<uint8_t> out(ino.block.begin(), ino.block.end());
  Bytes raw(ino.raw);
  if (raw.size() < 133) return out;
  size_t start = 132 + le16(raw, 0x80);
  if (start > raw.size() || le32(raw, start - 4) != kXattrMagic) return out;
  Xattrs attrs;
  parse_xattrs(bytes::sub(raw, start), 0, [](uint32_t, uint32_t) { return std::optional<std::vector<uint8_t>>(); },
               attrs);
  for (const auto& [name, value] : attrs)
    if (name == "system.data") {
      out.insert(out.end(), value.begin(), value.end());
      break;
    }
  return out;
}

void parse_xattrs(Bytes area, size_t o, const ValueReader& values, Xattrs& out) {
  const size_t n = area.size();
  if (o + 16 > n) return;
  for (;;) {
    if (le32(area, o) == 0 || out.size() >= kMaxXattrs) return;
    uint8_t len = bytes::u8(area, o);
    if (o + 16 + len > n) return;
    std::string raw_name = util::utf8_str(bytes::sub(area, o + 16, len));
    std::string name;
    switch (bytes::u8(area, o + 1)) {
      case 1: name = "user." + raw_name; break;
      case 2: name = "system.posix_acl_access"; break;
      case 3: name = "system.posix_acl_default"; break;
      case 4: name = "trusted." + raw_name; break;
      case 6: name = "security." + raw_name; break;
      case 7: name = "system." + raw_name; break;
      case 8: name = "system.richacl" + raw_name; break;
      default: name = raw_name; break;
    }
    uint32_t voff = le16(area, o + 2);
    uint32_t vino = le32(area, o + 4);
    uint32_t vsize = le32(area, o + 8);
    if (vino != 0) {
      if (auto v = values(vino, vsize)) out.emplace_back(std::move(name), std::move(*v));
    } else if (bytes::fits(n, voff, vsize)) {
      Bytes v = bytes::sub(area, voff, vsize);
      out.emplace_back(std::move(name), std::vector<uint8_t>(v.begin(), v.end()));
    }
    o += (16 + len + 3) & ~size_t(3);
    if (o + 16 > n) return;
  }
}

Result<size_t> Ext::read_inode_data(const Inode& ino, uint64_t offset, std::span<uint8_t> buffer) {
  if (ino.inline_data()) return read_runs(ino, {}, offset, buffer);
  auto r = runs_cached(ino);
  return read_runs(ino, *r, offset, buffer);
}

Result<size_t> Ext::read_runs(const Inode& ino, const Runs& runs, uint64_t offset, std::span<uint8_t> buffer) const {
  if (offset >= ino.size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(ino.size - offset, buffer.size()));
  std::fill_n(buffer.begin(), n, 0);
  if (ino.inline_data()) {
    auto data = inline_data(ino);
    if (offset < data.size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(data.size() - offset, n));
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), k, buffer.begin());
    }
    return n;
  }
  const uint64_t bs = sb_.block_size;
  const uint64_t lo = offset, hi = offset + n;
  for (const Run& r : runs) {
    if (r.logical > UINT64_MAX / bs) continue;
    uint64_t rs = r.logical * bs;
    uint64_t re = arith::sat_add(rs, arith::sat_mul(r.count, bs));
    uint64_t a = std::max(rs, lo), b = std::min(re, hi);
    if (a >= b) continue;
    if (r.physical > UINT64_MAX / bs) return fail(ErrorKind::InvalidData, "block outside the volume");
    uint64_t dev_off = r.physical * bs + (a - rs);
    auto got = dev_->read_at(dev_off, buffer.subspan(static_cast<size_t>(a - lo), static_cast<size_t>(b - a)));
    if (!got) return fail(got.error());
  }
  return n;
}

}  // namespace quorlin::fs::ext
