// Opening a volume: special-file forks, the three B-trees (the catalog and
// extents trees rebuilt from the disk when their headers are unusable), the
// overflow map, the metafile list, the journal and the label; and the
// volume-level operations.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs/internal.hpp"

namespace quorlin::fs::hfs {

using arith::sat_add;
using arith::sat_mul;
using bytes::be16;
using bytes::be32;
using bytes::be64;

namespace {

// Catalog ids have 32 bits, so ids from here up cannot collide with those of real files.
constexpr uint64_t kJournalId = uint64_t(1) << 32;

// The MDB gives only a byte size for its two trees, so the block total that mk_fork needs is
// worked out from it.
RawFork hfs_raw(Bytes mdb, size_t size_at, size_t ext_at, uint32_t bs) {
  uint32_t size = be32(mdb, size_at);
  return RawFork{hfs_exts(bytes::sub(mdb, ext_at, 12)), size, size / std::max<uint32_t>(bs, 1)};
}

}  // namespace

// Opens in a fixed order: header fields, extents tree, overflow map, catalog, then the rest, since
// later forks may need the overflow map to be complete. Only an unrecognized volume, an unreadable
// header or a catalog that cannot be opened is an error; other parts are left out when damaged.
Result<std::unique_ptr<FileSystem>> open_volume(io::Device device) {
  auto rec = recognize(*device);
  if (!rec) return fail(ErrorKind::InvalidData, "not an HFS/HFS+ volume");
  auto block = device->read_vec(1024, 512);
  if (!block) return fail(block.error());
  auto v = std::make_unique<Hfs>();
  Hfs& h = *v;
  const io::BlockIo& dev = *device;
  h.recognized = std::move(*rec);
  h.io_ = device;
  h.plus = h.recognized.kind == FsKind::HfsPlus;
  const uint64_t dev_size = dev.size();

  RawFork ext_raw, cat_raw, attr_raw, start_raw;
  uint64_t vol_end;
  uint16_t ext_key, cat_key;
  std::vector<uint8_t> vh;
  if (h.plus) {
    // An HFS Plus volume may sit inside an HFS wrapper, whose MDB has the "BD" signature. The real
    // header is then 1024 bytes into the embedded volume, and `base` shifts every block offset by
    // the same amount.
    uint64_t wrap = (*block)[0] == 'B' && (*block)[1] == 'D' ? wrapper_offset(*block) : 0;
    auto got = dev.read_vec(sat_add<uint64_t>(wrap, 1024), 512);
    if (!got) return fail(got.error());
    vh = std::move(*got);
    h.base = wrap;
    h.block_size_ = be32(vh, 40);
    h.total_blocks = be32(vh, 44);
    RawFork alloc_raw = plus_fork(bytes::sub(vh, 112, 80));
    ext_raw = plus_fork(bytes::sub(vh, 192, 80));
    cat_raw = plus_fork(bytes::sub(vh, 272, 80));
    attr_raw = plus_fork(bytes::sub(vh, 352, 80));
    start_raw = plus_fork(bytes::sub(vh, 432, 80));
    h.alloc = mk_fork(h.base, h.block_size_, {}, 6, 0, alloc_raw);
    vol_end = std::min(dev_size, sat_add(h.base, sat_mul<uint64_t>(h.total_blocks, h.block_size_)));
    ext_key = 10;
    // The largest key lengths, by which a lost tree is searched for: 6 + 2 * 255 = 516 for a
    // catalog name of 255 units, and 6 + 31 = 37 for an HFS name.
    cat_key = 516;
  } else {
    Bytes mdb = *block;
    h.base = uint64_t(be16(mdb, 28)) * 512;
    h.block_size_ = be32(mdb, 20);
    h.total_blocks = be16(mdb, 18);
    ext_raw = hfs_raw(mdb, 130, 134, h.block_size_);
    cat_raw = hfs_raw(mdb, 146, 150, h.block_size_);
    uint64_t bitmap_len = arith::div_ceil<uint64_t>(h.total_blocks, 8);
    // The HFS bitmap lies outside the allocation blocks, at a 512-byte sector number counted from
    // the start of the device, so `base` is not added. It has one bit per block: 801 blocks take
    // 101 bytes.
    h.alloc = Fork::single(uint64_t(be16(mdb, 14)) * 512, bitmap_len);
    vol_end = dev_size;
    ext_key = 7;
    cat_key = 37;
  }
  const uint64_t bs = h.block_size_;

  // Extents overflow: a tree that does not open is looked for on the disk.
  Fork ext_fork = mk_fork(h.base, bs, {}, 3, 0, ext_raw);
  std::string ext_name = "$extentsFile";
  h.extents = BTree::open(dev, ext_fork);
  if (!h.extents) {
    if (auto found = reconstruct_tree(dev, h.base, bs, vol_end, ext_key)) {
      ext_fork = std::move(*found);
      ext_name = "$extentsFileReconstructed";
      h.extents = BTree::open(dev, ext_fork);
    }
  }
  // Without an extents tree the map stays empty, and forks are limited to the extents stored with
  // them.
  if (h.extents) h.overflow = load_overflow(dev, *h.extents, h.plus);
  const OverflowMap* maps[] = {&h.overflow};

  Fork cat_fork = mk_fork(h.base, bs, maps, 4, 0, cat_raw);
  std::string cat_name = "$catalogFile";
  h.catalog = BTree::open(dev, cat_fork);
  if (!h.catalog) {
    auto found = reconstruct_tree(dev, h.base, bs, vol_end, cat_key);
    if (found) h.catalog = BTree::open(dev, *found);
    if (!h.catalog) return fail(ErrorKind::InvalidData, "HFS catalog B-tree header is invalid");
    // `found` holds a fork here: the catalog did not open from the header's fork, so it can only
    // have opened from this one.
    cat_fork = std::move(*found);
    cat_name = "$catalogFileReconstructed";
  }
  h.metas.push_back({ext_name, 3, std::move(ext_fork)});
  h.metas.push_back({cat_name, 4, std::move(cat_fork)});

  if (h.plus) {
    h.metas.push_back({"$allocationFile", 6, h.alloc});
    Fork startup = mk_fork(h.base, bs, maps, 7, 0, start_raw);
    if (startup.size != 0) h.metas.push_back({"$startupFile", 7, std::move(startup)});
    Fork attrs = mk_fork(h.base, bs, maps, 8, 0, attr_raw);
    if (attrs.size != 0) {
      // The metafile is listed whether or not its tree opens, so damaged attributes do not stop
      // the volume from opening.
      h.attributes = BTree::open(dev, attrs);
      h.metas.push_back({"$attributesFile", 8, std::move(attrs)});
    }
    // This attribute bit marks a journaled volume. The header gives the info block as a block
    // number, while the journal's own offset in it is in bytes; both count from `base`.
    if (be32(vh, 4) & 0x2000) {
      uint64_t jib_at = sat_add(h.base, sat_mul<uint64_t>(be32(vh, 12), bs));
      auto jib = dev.read_vec(jib_at, 512);
      if (jib && !jib->empty()) {
        h.metas.push_back({".journal_info_block", kJournalId + 1, Fork::single(jib_at, bs)});
        uint64_t off = be64(*jib, 36), size = be64(*jib, 44);
        uint64_t start = sat_add(h.base, off);
        // Bit 0 says the journal is on this volume. It is listed only if it is not empty and ends
        // within the device.
        if ((be32(*jib, 0) & 1) && size != 0 && sat_add(start, size) <= dev_size) {
          h.journal = Fork::single(start, size);
          h.metas.push_back({".journal", kJournalId, *h.journal});
        }
      }
    }
  } else {
    h.metas.push_back({"$volumeBitamp", 6, h.alloc});
  }

  struct Region {
    const char* plus_name;
    const char* hfs_name;
    uint64_t offset, length;
  };
  // The last two regions are counted back from the volume's end: for 1048576 bytes the alternate
  // header is at 1047552 and the reserved sector at 1048064.
  const Region regions[] = {
      {"$bootBlocks", "$bootBlocks", h.plus ? h.base : 0, 1024},
      {"$volumeHeader", "$MDB", h.plus ? h.base + 1024 : 1024, 512},
      {"$altVolumeHeader", "$altMDB", arith::sat_sub<uint64_t>(vol_end, 1024), 512},
      {"$reservedSec", "$reservedSec", arith::sat_sub<uint64_t>(vol_end, 512), 512},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Region& r = regions[i];
    if (dev_size < sat_add(r.offset, r.length)) continue;
    // The id follows the table index, so it stays the same when an earlier region is skipped.
    h.metas.push_back({h.plus ? r.plus_name : r.hfs_name, kJournalId + 256 + i, Fork::single(r.offset, r.length)});
  }

  std::optional<std::pair<uint32_t, std::string>> root_thread;
  // Id 2 is the root folder, and the name in its thread record is the volume's name. The first
  // thread that parses is kept; without one, or with an empty name, the label found by recognition
  // is used.
  h.catalog->walk(dev, h.plus, 2, 2, [&](Bytes r) {
    if (!root_thread) root_thread = parse_thread(h.plus, r);
  });
  h.label_ = root_thread && !root_thread->second.empty() ? root_thread->second : h.recognized.label;
  return std::unique_ptr<FileSystem>(std::move(v));
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) { return open_volume(std::move(device)); }

// Works on a copy of the recognized groups and puts the label from the catalog in the volume name
// row, so both show the same name.
std::vector<props::PropGroup> Hfs::props() const {
  auto groups = recognized.props;
  for (auto& g : groups)
    for (auto& r : g.rows)
      if (r.label == "Volume Name") r.value = label_;
  return groups;
}

// Counts set bits in the allocation bitmap, 1 MiB at a time. If a read fails, the count so far is
// returned.
std::optional<std::pair<uint64_t, uint64_t>> Hfs::usage() {
  const uint64_t total = total_blocks;
  if (total == 0) return std::pair<uint64_t, uint64_t>{0, 0};
  if (alloc.size == 0) return std::pair<uint64_t, uint64_t>{total, 0};
  uint64_t used = 0, bits = 0;
  std::vector<uint8_t> buf;
  for (uint64_t at = 0; at < alloc.size && bits < total; at += 1048576) {
    buf.assign(size_t(std::min<uint64_t>(1048576, alloc.size - at)), 0);
    if (!fork_read(*io_, alloc, at, buf)) break;
    for (uint8_t b : buf) {
      uint64_t take = std::min<uint64_t>(8, total - bits);
      // The first block is a byte's highest bit, so the last byte is shifted to drop the bits past
      // the end. With 10 blocks the second byte has `take` 2, and 0xC0 >> 6 = 3 adds two used
      // blocks.
      used += __builtin_popcount(unsigned(b) >> (8 - take));
      bits += take;
      if (bits >= total) break;
    }
  }
  return std::pair<uint64_t, uint64_t>{total, used};
}

// Unlike usage(), this gives no result when the bitmap is too short or cannot be read, as missing
// bits would pass for free space. A volume of no blocks has an empty list.
std::optional<std::vector<Run>> Hfs::free_extents() {
  if (total_blocks == 0) return std::vector<Run>{};
  uint64_t len = arith::div_ceil<uint64_t>(total_blocks, 8);
  // A bitmap larger than the device cannot be real.
  if (alloc.size < len || len > io_->size()) return std::nullopt;
  std::vector<uint8_t> bitmap(size_t(len), 0);
  if (!fork_read(*io_, alloc, 0, bitmap)) return std::nullopt;
  return free_runs(bitmap, total_blocks, true, base, block_size_);
}

}  // namespace quorlin::fs::hfs
