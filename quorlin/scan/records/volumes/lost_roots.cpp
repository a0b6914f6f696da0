// Volumes whose only superblock or primary descriptor is gone, placed by
// their root folder: an ext root folder block ("." and ".." both inode 2)
// against the group descriptors and root inode the volume keeps before it,
// and an ISO 9660 root directory whose "." and ".." records both point at
// the directory's own block. Each also gets the header its reader needs,
// rebuilt from what survives.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::scnfs {

using bytes::le16;
using bytes::le32;

namespace {

uint32_t log2u(uint64_t v) { return 63 - uint32_t(__builtin_clzll(v)); }

constexpr std::array<uint32_t, 4> kInodeSizes = {128, 256, 512, 1024};

// The block sizes an ext folder block opening with `b` may have: every
// power of two from 1 KiB at which its chain of entry lengths ends.
std::vector<uint64_t> ext_dir_block_sizes(Bytes b) {
  std::vector<uint64_t> sizes;
  uint64_t off = 0;
  while (off + 8 <= b.size() && off < 65536) {
    const uint64_t len = le16(b, off + 4);
    if (len < 12 || len % 4 || b[off + 6] + 8u > len) break;
    off += len;
    if (off >= 1024 && arith::is_pow2(off)) sizes.push_back(off);
  }
  return sizes;
}

// The first block an inode's data starts at (its first extent, or the
// first direct block), for an inode that holds data from block 0.
std::optional<uint64_t> first_block(Bytes inode) {
  if (le32(inode, 32) & 0x80000) {
    if (le16(inode, 40) != 0xF30A || le16(inode, 42) == 0 || le16(inode, 46) != 0 || le32(inode, 52) != 0)
      return std::nullopt;
    return (uint64_t(le16(inode, 58)) << 32) | le32(inode, 60);
  }
  const uint64_t b = le32(inode, 40);
  return b == 0 ? std::nullopt : std::optional<uint64_t>(b);
}

struct ExtRoot {
  uint64_t block = 0, inode_size = 0;
  bool extents = false, extra = false;  // extent tree; room past the first 128 bytes in use
};

// Bytes from a volume's start to its first group descriptor.
uint64_t descriptors_at(uint64_t block) { return block == 1024 ? 2048 : block; }

// Whether a group descriptor's bitmap and table block numbers are
// plausible: set, distinct, below 2^28, and no flag beyond the three known.
bool plausible_descriptor(Bytes d) {
  const uint64_t bb = le32(d, 0), ib = le32(d, 4), it = le32(d, 8);
  return bb != 0 && ib != 0 && it != 0 && bb != ib && ib != it && bb != it && bb < (1u << 28) && ib < (1u << 28) &&
         it < (1u << 28) && (le16(d, 18) & ~0x7u) == 0;
}

// The ext volume at `origin` keeps its root folder's first block at x: the
// first group descriptor names an inode table whose inode 2 is a folder
// whose data starts at block (x - origin) / block.
std::optional<ExtRoot> ext_root_at(const io::BlockIo& dev, uint64_t origin, uint64_t x, uint64_t block, Bytes desc) {
  if (x < origin || (x - origin) % block) return std::nullopt;
  const uint64_t n = (x - origin) / block, table = origin + uint64_t(le32(desc, 8)) * block;
  for (uint32_t size : kInodeSizes) {
    if (size > block) break;
    std::array<uint8_t, 132> inode{};
    if (!dev.read_at(table + size, std::span<uint8_t>(inode.data(), size > 128 ? 132 : 128))) continue;
    Bytes i(inode);
    if ((le16(i, 0) & 0xF000) != 0x4000 || le16(i, 26) < 2 || le32(i, 4) < block || le32(i, 4) % block) continue;
    if (first_block(i) != n) continue;
    return ExtRoot{block, size, (le32(i, 32) & 0x80000) != 0, size > 128 && le16(i, 128) != 0};
  }
  return std::nullopt;
}

// Bits in use before the run of set bits that ends a bitmap: mkfs sets
// the bits past a group's last inode or block, so with the last ones free
// the count is the group's own.
uint64_t before_padding(Bytes map) {
  for (uint64_t i = map.size() * 8; i > 0; --i)
    if (!(map[(i - 1) / 8] & (1u << ((i - 1) % 8)))) return i;
  return map.size() * 8;
}

bool backup_in_group_1(const io::BlockIo& drive, uint64_t origin, uint64_t block) {
  std::array<uint8_t, 1024> sb{};
  const uint64_t at = origin + 8 * block * block + (block == 1024 ? 1024 : 0);
  return drive.read_at(at, sb) && le16(sb, 56) == 0xEF53 && le16(sb, 90) == 1;
}

}  // namespace

bool ext_root_folder(Bytes b) {
  return b.size() >= 24 && le32(b, 0) == 2 && le16(b, 4) == 12 && b[6] == 1 && b[8] == '.' && le32(b, 12) == 2 &&
         b[18] == 2 && b[20] == '.' && b[21] == '.';
}

std::optional<uint64_t> ext_root_origin(const io::BlockIo& drive, uint64_t x, Bytes b, uint64_t& budget) {
  constexpr uint64_t kMaxBack = 64ull << 20;  // the root folder lies this close after its volume's start
  constexpr uint64_t kPiece = 1ull << 20;
  if (!ext_root_folder(b)) return std::nullopt;
  for (uint64_t block : ext_dir_block_sizes(b)) {
    if (block > 65536) break;
    const uint64_t g = descriptors_at(block);
    // The root folder lies in the first group: at most 8 x block blocks in.
    const uint64_t most = std::min({8 * block, x / block, kMaxBack / block});
    std::vector<uint8_t> piece;
    // Blocks n .. n + k - 1 before x: the descriptors they would put
    // at x - n * block + g, read back as one piece.
    for (uint64_t n = 1; n <= most && budget > 0;) {
      const uint64_t k = std::min(most - n + 1, kPiece / block);
      const uint64_t low = x - (n + k - 1) * block + g;
      const uint64_t len = (k - 1) * block + 32;
      piece.assign(size_t(len), 0);
      budget = budget > len ? budget - len : 0;
      if (!drive.read_at(low, piece)) return std::nullopt;
      for (uint64_t i = 0; i < k; ++i) {
        const uint64_t origin = x - (n + i) * block;
        Bytes d = Bytes(piece).subspan(size_t(origin + g - low), 32);
        if (!plausible_descriptor(d)) continue;
        if (!ext_root_at(drive, origin, x, block, d)) continue;
        // A volume of several groups keeps a backup in group 1, which the
        // pass meets later and which says more (label, features, size):
        // the root folder places only a volume whose backup is gone too.
        if (backup_in_group_1(drive, origin, block)) return std::nullopt;
        return origin;
      }
      n += k;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> ext_root_head(const io::BlockIo& drive, const io::BlockIo& volume, uint64_t x) {
  constexpr uint64_t kMaxGroups = 4096;
  if (x >= drive.size()) return std::nullopt;
  auto block_bytes = drive.read_vec(x, std::min<uint64_t>(65536, drive.size() - x));
  if (!block_bytes || !ext_root_folder(*block_bytes)) return std::nullopt;
  const std::vector<uint8_t>& dir = *block_bytes;
  for (uint64_t block : ext_dir_block_sizes(dir)) {
    if (block > 65536) break;
    const uint64_t g = descriptors_at(block);
    auto table = volume.read_vec(g, block);
    if (!table || table->size() != block) continue;
    Bytes t(*table);
    if (!plausible_descriptor(t.subspan(0, 32))) continue;
    // Where the root folder lies in the volume: the inode's block.
    std::optional<ExtRoot> root;
    {
      const uint64_t itable = uint64_t(le32(t, 8)) * block;
      for (uint32_t size : kInodeSizes) {
        if (size > block) break;
        std::array<uint8_t, 128> inode{};
        if (!volume.read_at(itable + size, inode)) continue;
        auto f = first_block(inode);
        if (!f || *f > UINT64_MAX / block) continue;
        auto r = ext_root_at(volume, 0, *f * block, block, t.subspan(0, 32));
        if (r && r->inode_size == size) {
          auto seen = volume.read_vec(*f * block, 24);
          if (seen && std::equal(seen->begin(), seen->end(), dir.begin())) {
            root = r;
            break;
          }
        }
      }
    }
    if (!root) continue;
    // Descriptors of 32 bytes follow each other; 64-byte ones (the 64-bit
    // layout) keep the upper halves of the first's fields after it, mostly
    // zero but for checksum halves. A lone 32-byte descriptor has only
    // zeros after it.
    const Bytes second = t.subspan(32, 32);
    const bool narrow = plausible_descriptor(second) ||
                        std::all_of(second.begin(), second.end(), [](uint8_t v) { return v == 0; });
    const uint64_t desc = narrow ? 32 : 64;
    uint64_t groups = 1;
    while (groups < kMaxGroups && (groups + 1) * desc <= block && plausible_descriptor(t.subspan(groups * desc, 32)))
      ++groups;
    const uint64_t per_group = 8 * block, first = block == 1024 ? 1 : 0;
    // Inodes per group: the distance between the first two inode tables
    // when they follow each other, else the first inode bitmap's count.
    const uint64_t per_block = block / root->inode_size;
    uint64_t inodes = 0;
    if (groups > 1 && le32(t, desc + 8) > le32(t, 8)) inodes = uint64_t(le32(t, desc + 8) - le32(t, 8)) * per_block;
    if (inodes == 0 || inodes > per_group) {
      auto map = volume.read_vec(uint64_t(le32(t, 4)) * block, block);
      if (!map || map->size() != block) continue;
      inodes = before_padding(*map);
      const uint64_t unit = std::max<uint64_t>(8, per_block);
      inodes = (inodes + unit - 1) / unit * unit;
    }
    if (inodes < 16 || inodes > per_group) continue;
    // Blocks: every group full but the last, whose block bitmap (unless
    // never initialised) sets the bits past the volume's end.
    const Bytes last = t.subspan((groups - 1) * desc, 32);
    uint64_t tail = per_group;
    if (!(le16(last, 18) & 0x2)) {
      auto map = volume.read_vec(uint64_t(le32(last, 0)) * block, block);
      if (map && map->size() == block) tail = before_padding(*map);
    }
    uint64_t blocks = first + (groups - 1) * per_group + tail;
    blocks = std::min(blocks, volume.size() / block);
    if (blocks <= first) continue;

    std::vector<uint8_t> head(2048, 0);
    std::span<uint8_t> sb(head.data() + 1024, 1024);
    auto put32 = [&](size_t at, uint64_t v) { bytes::put_le32(sb, at, uint32_t(v)); };
    put32(0x00, inodes * groups);
    put32(0x04, blocks);
    put32(0x14, first);
    put32(0x18, log2u(block) - 10);
    put32(0x1C, log2u(block) - 10);
    put32(0x20, per_group);
    put32(0x24, per_group);
    put32(0x28, inodes);
    bytes::put_le16(sb, 0x38, 0xEF53);
    bytes::put_le16(sb, 0x3A, 1);  // clean
    bytes::put_le16(sb, 0x3C, 1);  // continue on errors
    put32(0x4C, 1);                // dynamic inode sizes
    put32(0x54, 11);
    bytes::put_le16(sb, 0x58, uint16_t(root->inode_size));
    // Entries carry their file type when the root's "." does.
    uint32_t incompat = (dir[7] == 2 ? 0x2 : 0) | (root->extents ? 0x40 : 0) | (narrow ? 0 : 0x80);
    if (groups > 1 && le32(t, desc) == le32(t, 0) + 1) incompat |= 0x200;  // bitmaps side by side: flex_bg
    put32(0x60, incompat);
    // No feature that only ext4 has unless the root shows it: inodes of
    // ext2 and ext3 carry extra room too.
    put32(0x64, 0x1 | 0x2);
    // Inode 8, a regular file with data, is the journal.
    std::array<uint8_t, 128> journal{};
    if (volume.read_at(uint64_t(le32(t, 8)) * block + 7 * root->inode_size, journal) &&
        (le16(journal, 0) & 0xF000) == 0x8000 && le32(journal, 4) != 0 && first_block(journal)) {
      put32(0x5C, 0x4);
      put32(0xE0, 8);
    }
    if (!narrow) bytes::put_le16(sb, 0xFE, 64);
    if (root->extra) {
      bytes::put_le16(sb, 0x15C, 32);
      bytes::put_le16(sb, 0x15E, 32);
    }
    return head;
  }
  return std::nullopt;
}

namespace {

constexpr uint64_t kSector = 2048;

// A directory record's fields.
struct IsoRec {
  uint32_t extent = 0, length = 0;
  bool dir = false;
};

std::optional<IsoRec> iso_rec(Bytes b, size_t at) {
  if (at + 34 > b.size() || b[at] < 34 || at + b[at] > b.size() || b[at + 32] == 0 || 33u + b[at + 32] > b[at])
    return std::nullopt;
  return IsoRec{le32(b, at + 2), le32(b, at + 10), (b[at + 25] & 2) != 0};
}

// The extent a directory block opens with when its "." and ".." records
// both name it: a root directory.
std::optional<uint32_t> self_root(Bytes s) {
  auto dot = iso_rec(s, 0);
  if (!dot || !dot->dir || s[32] != 1 || s[33] != 0 || dot->length < kSector || dot->length % kSector) return std::nullopt;
  auto up = iso_rec(s, s[0]);
  if (!up || !up->dir || s[s[0] + 32] != 1 || s[s[0] + 33] != 1 || up->extent != dot->extent) return std::nullopt;
  return dot->extent;
}

// The last byte any record of the tree under the root at `extent` names,
// walked over at most 4,096 directories and 16 MiB of their blocks.
uint64_t iso_tree_end(const io::BlockIo& dev, uint32_t extent, uint32_t length) {
  constexpr size_t kMaxDirs = 4096;
  constexpr uint64_t kMaxBytes = 16ull << 20, kMaxDir = 1ull << 20;
  uint64_t end = (uint64_t(extent) + (length + kSector - 1) / kSector) * kSector, read = 0;
  std::deque<std::pair<uint32_t, uint32_t>> todo{{extent, length}};
  std::set<uint32_t> seen{extent};
  while (!todo.empty() && read < kMaxBytes) {
    auto [e, l] = todo.front();
    todo.pop_front();
    const uint64_t n = std::min<uint64_t>(l, kMaxDir);
    auto data = dev.read_vec(uint64_t(e) * kSector, n);
    if (!data) continue;
    read += n;
    Bytes d(*data);
    for (size_t at = 0; at < d.size();) {
      if (d[at] == 0) {  // records never cross a block: the rest of this one is padding
        at = (at / kSector + 1) * kSector;
        continue;
      }
      auto r = iso_rec(d, at);
      if (!r) break;
      const bool named = !(d[at + 32] == 1 && d[at + 33] <= 1);
      end = std::max(end, (uint64_t(r->extent) + (uint64_t(r->length) + kSector - 1) / kSector) * kSector);
      if (named && r->dir && seen.size() < kMaxDirs && seen.insert(r->extent).second) todo.emplace_back(r->extent, r->length);
      at += d[at];
    }
  }
  return end;
}

// Sectors after a volume descriptor looked through for the root directory
// (path tables and Rock Ridge areas come between them).
constexpr uint64_t kRootLook = 256;

// The first root directory in the sectors after drive position x whose
// disc, as its own extent places it, starts `at` (when given) or within
// 16 descriptors before x.
std::optional<std::pair<uint64_t, std::vector<uint8_t>>> iso_root_after(const io::BlockIo& dev, uint64_t x,
                                                                        std::optional<uint64_t> at, uint64_t& budget) {
  const uint64_t size = dev.size();
  if (x >= size || size - x <= kSector || budget == 0) return std::nullopt;
  const uint64_t look = std::min<uint64_t>(kRootLook * kSector, (size - x - kSector) / kSector * kSector);
  budget = budget > look ? budget - look : 0;
  auto area = dev.read_vec(x + kSector, look);
  if (!area) return std::nullopt;
  for (uint64_t o = 0; o + kSector <= area->size(); o += kSector) {
    Bytes s = Bytes(*area).subspan(o, kSector);
    auto extent = self_root(s);
    if (!extent) continue;
    const uint64_t p = x + kSector + o, off = uint64_t(*extent) * kSector;
    if (p < off) continue;
    const uint64_t origin = p - off;
    if (at ? origin != *at : (x < origin + 32768 + kSector || x > origin + 32768 + 15 * kSector)) continue;
    return std::make_pair(origin, std::vector<uint8_t>(s.begin(), s.end()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> iso_root_origin(const io::BlockIo& drive, uint64_t x, uint64_t& budget) {
  auto r = iso_root_after(drive, x, std::nullopt, budget);
  if (!r) return std::nullopt;
  return r->first;
}

std::optional<std::vector<uint8_t>> iso_root_primary(const io::BlockIo& volume) {
  uint64_t budget = kRootLook * kSector;
  auto r = iso_root_after(volume, 32768, 0, budget);
  if (!r) return std::nullopt;
  Bytes root(r->second);
  const uint32_t extent = le32(root, 2), length = le32(root, 10);
  const uint64_t blocks = std::min<uint64_t>(iso_tree_end(volume, extent, length), volume.size()) / kSector;
  std::vector<uint8_t> p(kSector, 0);
  p[0] = 1;
  std::memcpy(p.data() + 1, "CD001", 5);
  p[6] = 1;
  std::memset(p.data() + 8, ' ', 64);  // system and volume identifiers: blank
  auto both32 = [&](size_t at, uint32_t v) {
    bytes::put_le32(p, at, v);
    bytes::put_be32(p, at + 4, v);
  };
  auto both16 = [&](size_t at, uint16_t v) {
    bytes::put_le16(p, at, v);
    bytes::put_be16(p, at + 2, v);
  };
  both32(80, uint32_t(blocks));
  both16(120, 1);
  both16(124, 1);
  both16(128, uint16_t(kSector));
  // The root record: the "." record's first 33 bytes, identifier 0.
  std::memcpy(p.data() + 156, root.data(), 33);
  p[156] = 34;
  p[156 + 1] = 0;
  p[156 + 32] = 1;
  p[156 + 33] = 0;
  std::memset(p.data() + 190, ' ', 623);  // set, publisher, preparer, application and file identifiers
  p[881] = 1;
  return p;
}

}  // namespace quorlin::scan::scnfs
