// The record hunt: what the pass does at every 512-byte position of a chunk
// that holds a non-zero byte. Fixed byte positions are tested first; the
// recognisers (which read the device) are asked only after a signature
// matched, and nothing is allocated at a position that matches nothing.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/refs/page_classifier.hpp"
#include "quorlin/partition.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/internal.hpp"

namespace quorlin::scan {

using bytes::be16;
using bytes::be32;
using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

// A superblock copy at the position, kept by one of the volume's groups.
// ext_root: no superblock at all, the root folder block places the volume.
enum class Copy : uint8_t { none, ext, ufs, xfs, hfs, iso, ext_root };

struct Hypothesis {
  uint64_t start = 0;
  const char* label = nullptr;
  Copy copy = Copy::none;
  uint64_t before = 0;  // bytes of the volume before the part the copy describes
};

// At most one hypothesis per rule below.
using Hypotheses = std::array<Hypothesis, 9>;

bool has(Bytes b, size_t off, const char* sig) {
  size_t n = std::strlen(sig);
  return off + n <= b.size() && std::memcmp(b.data() + off, sig, n) == 0;
}

// Whether a FAT32 boot sector at x, whose backup number puts its primary
// `off` bytes before it, is that backup: the first table entry (the media
// byte and all ones) stands where the tables of a volume starting at
// x - off begin, and not where those of a volume starting at x would.
bool fat32_backup(const Pass& pass, uint64_t x, uint64_t off, Bytes b) {
  const uint64_t tables = uint64_t(le16(b, 14)) * le16(b, 11);
  auto first_entry = [&](uint64_t at) {
    std::array<uint8_t, 4> e{};
    if (!pass.device->read_at(at, e)) return false;
    return (le32(Bytes(e), 0) & 0x0FFFFFFF) == (0x0FFFFF00u | b[21]);
  };
  return tables != 0 && first_entry(x - off + tables) && !first_entry(x + tables);
}

// The start of a container already seen whose checkpoint descriptor area
// holds the container superblock found at x (a contiguous area of at most
// 4096 blocks is looked through).
std::optional<uint64_t> apfs_checkpoint(const Pass& pass, uint64_t x, Bytes b) {
  const uint64_t block = le32(b, 36), blocks = le32(b, 104), base = le64(b, 112);
  if (block < 4096 || block > 65536 || (blocks >> 31) || base == 0 || base >= (uint64_t(1) << 40)) return std::nullopt;
  for (uint64_t j = 0; j < std::min<uint64_t>(blocks, 4096); ++j) {
    const uint64_t off = (base + j) * block;  // below 2^57
    if (off > x) break;
    if (pass.candidates.starts_at(x - off)) return x - off;
  }
  return std::nullopt;
}

// Whether the block `extent` of a disc starting at `start` opens with the
// "." record of the directory at that extent.
bool iso_dir_at(const Pass& pass, uint64_t start, uint32_t extent) {
  std::array<uint8_t, 34> r{};
  const uint64_t at = start + uint64_t(extent) * 2048;  // below 2^64: start lies on the drive
  if (at < start || !pass.device->read_at(at, r)) return false;
  return r[0] >= 34 && r[32] == 1 && r[33] == 0 && le32(Bytes(r), 2) == extent;
}

// A primary descriptor of a later session (a disc written in sessions
// keeps a copy of the last session's descriptors at its own start, and
// every session's addresses count from the disc's start): the ISO 9660
// volume already seen that holds it, when the root directory lies where
// that volume's start puts it and not where the descriptor's own would.
std::optional<uint64_t> iso_session(Pass& pass, uint64_t x, Bytes b) {
  if (b[0] != 1) return std::nullopt;
  const FoundPartition* disc = pass.candidates.containing(x);
  if (!disc || disc->recognized.kind != fs::FsKind::Iso9660 || disc->start + 32768 >= x) return std::nullopt;
  const uint32_t root = le32(b, 158);
  if (iso_dir_at(pass, x - 32768, root) || !iso_dir_at(pass, disc->start, root)) return std::nullopt;
  return disc->start;
}

// Whether an exFAT boot sector at x is the copy that opens the backup boot
// region `off` bytes into a volume: the table's first entries (media 0xF8,
// then all ones) stand where that volume's table begins and not where one
// starting at x would have it.
bool exfat_backup(const Pass& pass, uint64_t x, uint64_t off, Bytes b) {
  const uint64_t table = uint64_t(le32(b, 80)) << b[108];
  auto first_entries = [&](uint64_t at) {
    std::array<uint8_t, 8> e{};
    return pass.device->read_at(at, e) && le64(Bytes(e), 0) == 0xFFFFFFFFFFFFFFF8ull;
  };
  return table != 0 && first_entries(x - off + table) && !first_entries(x + table);
}

// Whether the catalog's header node lies where an HFS+ volume starting at
// `start` would have it, by the header's catalog fork.
bool hfs_catalog_at(const Pass& pass, uint64_t start, Bytes header) {
  const uint64_t block = be32(header, 40), first = be32(header, 288);
  std::array<uint8_t, 34> n{};
  if (!pass.device->read_at(start + first * block, n)) return false;  // below 2^64: both fields are 32-bit
  const uint16_t node = be16(Bytes(n), 32);
  return n[8] == 1 && n[9] == 0 && node >= 512 && node <= 32768 && (node & (node - 1)) == 0;
}

// The start of the HFS+ volume whose alternate volume header (kept 1,024
// bytes before the volume's end) lies at x, when the catalog lies where
// that start puts it and not where a header of its own would. With the
// catalog gone from both places (the volume's first MiB zeroed takes the
// header and the catalog with it), a header whose own volume would run
// past the drive's end is the alternate one.
std::optional<uint64_t> hfs_alternate(const Pass& pass, uint64_t x, Bytes b) {
  const uint64_t block = be32(b, 40), size = block * be32(b, 44);
  if (block < 512 || (block & (block - 1)) || x + 1024 < size || x + 1024 == size) return std::nullopt;
  const uint64_t start = x + 1024 - size;
  if (hfs_catalog_at(pass, x - 1024, b)) return std::nullopt;
  if (hfs_catalog_at(pass, start, b)) return start;
  const uint64_t drive = pass.device->size();
  if (x - 1024 < drive && size > drive - (x - 1024)) return start;
  return std::nullopt;
}

// Cheap tests of a classic HFS master directory block ("BD" is only two
// ASCII bytes): a block size that is a non-zero multiple of 512, a
// non-zero block count, a name of at most 27 bytes and allocation blocks
// that begin after the boot blocks, the block itself and the bitmap.
bool hfs_mdb(Bytes b) {
  const uint32_t block = be32(b, 20);
  return block != 0 && block % 512 == 0 && be16(b, 18) != 0 && b[36] <= 27 && be16(b, 28) >= 3;
}

// Whether the catalog's header node lies where a classic HFS volume
// starting at `start` would have it, by the block's first catalog extent.
bool hfs_classic_catalog_at(const Pass& pass, uint64_t start, Bytes mdb) {
  const uint64_t at = start + uint64_t(be16(mdb, 28)) * 512 + uint64_t(be16(mdb, 150)) * be32(mdb, 20);
  std::array<uint8_t, 34> n{};
  if (at < start || !pass.device->read_at(at, n)) return false;
  return n[8] == 1 && n[9] == 0 && be16(Bytes(n), 32) == 512;
}

// Bytes from a classic HFS volume's start to the end of its allocation
// blocks, by its master directory block (below 2^49).
uint64_t hfs_classic_blocks_end(Bytes mdb) { return uint64_t(be16(mdb, 28)) * 512 + uint64_t(be16(mdb, 18)) * be32(mdb, 20); }

// Whether the volume bitmap of a classic HFS volume starting at `start`
// marks the first blocks of its extents and catalog files as in use, as a
// volume's own bitmap always does. A block that names neither file cannot
// be told by it and counts as marked.
bool hfs_classic_marked(const Pass& pass, uint64_t start, Bytes mdb) {
  std::array<uint16_t, 2> firsts{};
  size_t n = 0;
  for (size_t extent : {134, 150})
    if (be16(mdb, extent + 2) != 0) firsts[n++] = be16(mdb, extent);
  if (n == 0) return true;
  std::array<uint8_t, 8192> map{};  // one bit for each of at most 65,535 blocks
  const uint64_t at = start + uint64_t(be16(mdb, 14)) * 512;
  const size_t need = std::max(firsts[0], firsts[n - 1]) / 8 + 1;
  if (!pass.device->read_at(at, std::span<uint8_t>(map.data(), need))) return false;
  return std::all_of(firsts.begin(), firsts.begin() + n, [&](uint16_t f) { return (map[f / 8] & (0x80 >> (f % 8))) != 0; });
}

// The start of the classic HFS volume whose alternate master directory
// block (in the volume's second-last sector) lies at x: the allocation
// blocks end at most a block and two sectors before it, and the catalog
// lies where the start puts it and not where a block of its own would.
// When neither start shows the catalog (a volume whose first MiB is gone
// loses it), the block is still the alternate when a volume starting
// 1,024 bytes before it would have a bitmap that does not mark its own
// files; the volume then starts where allocation blocks ending at x put
// it (the layout hformat makes: how many spare sectors a volume of blocks
// larger than a sector left before its alternate block is lost with it).
std::optional<uint64_t> hfs_classic_alternate(const Pass& pass, uint64_t x, Bytes b) {
  if (hfs_classic_catalog_at(pass, x - 1024, b)) return std::nullopt;
  const uint64_t block = be32(b, 20);
  const uint64_t end = be16(b, 28) + be16(b, 18) * (block / 512);  // sectors, below 2^40
  for (uint64_t n = end; n <= end + block / 512 + 2; ++n)
    if (x >= n * 512 && hfs_classic_catalog_at(pass, x - n * 512, b)) return x - n * 512;
  const uint64_t lead = hfs_classic_blocks_end(b);
  if (x < lead || hfs_classic_marked(pass, x - 1024, b)) return std::nullopt;
  return x - lead;
}

// The size of the classic HFS volume at `start` described by `mdb`: its
// allocation blocks, then the alternate master directory block and the
// sector after it. Spare sectors (fewer than a block) may stand between
// the blocks and the alternate block; where the alternate is found, the
// volume ends 1,024 bytes after it. At most 16 KiB are looked through
// (the spare sectors of volumes of up to 65,535 blocks of 16 KiB), so
// that blocks copied over a drive cost little more than their recognition.
uint64_t hfs_classic_size(const Pass& pass, uint64_t start, Bytes mdb) {
  constexpr uint64_t kMaxTail = 16384;
  const uint64_t blocks_end = hfs_classic_blocks_end(mdb), at = start + blocks_end, drive = pass.device->size();
  if (at < start || at >= drive) return blocks_end + 1024;
  auto tail = pass.device->read_vec(at, std::min<uint64_t>({be32(mdb, 20), kMaxTail, drive - at}));
  for (size_t o = 0; tail && o + 512 <= tail->size(); o += 512) {
    Bytes s = Bytes(*tail).subspan(o, 512);
    if (has(s, 0, "BD") && be16(s, 14) == be16(mdb, 14) && be16(s, 18) == be16(mdb, 18) &&
        be32(s, 20) == be32(mdb, 20) && be16(s, 28) == be16(mdb, 28))
      return blocks_end + o + 1024;
  }
  return blocks_end + 1024;
}

// The disc a descriptor at x belongs to when its root folder is not where
// x - 32,768 would put it: the first index k whose disc start
// x - 32,768 - 2,048 k has the root folder where the root record says.
// Supplementary descriptors (type 2) follow the primary at indices 1 to
// 15; a session written after the 64 KiB that an emulated table of
// contents takes (indices 32 to 47) keeps its primary (type 1) and
// supplementary descriptors there, with addresses counted from the disc's
// start, while the copy at the disc's own start may be gone.
// Answers the disc's start and the bytes before the session the
// descriptor sizes (which its volume space size does not count).
std::optional<std::pair<uint64_t, uint64_t>> iso_displaced(const Pass& pass, uint64_t x, Bytes b) {
  struct Indices {
    uint64_t first, last, session;
  };
  constexpr std::array<Indices, 2> kIndices{{{1, 15, 0}, {32, 47, 65536}}};
  if (b[0] != 1 && b[0] != 2) return std::nullopt;
  const uint32_t root = le32(b, 158);
  if (iso_dir_at(pass, x - 32768, root)) return std::nullopt;
  for (auto [first, last, session] : kIndices) {
    if (b[0] == 1 && session == 0) continue;  // a primary follows no descriptor of its own set
    for (uint64_t k = first; k <= last && x >= 32768 + 2048 * k; ++k)
      if (iso_dir_at(pass, x - 32768 - 2048 * k, root)) return std::make_pair(x - 32768 - 2048 * k, session);
  }
  return std::nullopt;
}

// Whether a journal superblock of block size `block` opens the bytes.
bool jbd2_super(Bytes j, uint64_t block) {
  return j.size() >= 16 && be32(j, 0) == 0xC03B3998u && (be32(j, 4) == 3 || be32(j, 4) == 4) && be32(j, 12) == block;
}

// The start of the ext volume whose journal holds the group-0 superblock
// copy at x. The journal logs the block that holds the superblock with
// every transaction that touches it, so a copy in the journal reads as the
// primary of a volume that does not exist. The superblock keeps the
// journal's first block and length; when no journal superblock stands
// where the copy's own start would put it, the copy lies j blocks into a
// journal whose superblock is found j blocks before it, and the volume
// begins that journal's first block before there. The walk back is
// bounded per copy and per scan.
std::optional<uint64_t> ext_journal_origin(Pass& pass, uint64_t x, Bytes b) {
  constexpr uint64_t kMaxWalk = 16384;          // journal blocks looked back per copy
  constexpr uint64_t kMaxScanBytes = 1ull << 30;  // bytes read back in all, per scan
  constexpr uint64_t kPiece = 262144;
  if (b.size() < 336 || !(le32(b, 92) & 4) || b[253] != 1) return std::nullopt;
  const uint64_t block = uint64_t(1024) << le32(b, 24);
  uint64_t first = 0;
  if (le16(b, 268) == 0xF30A) {  // an extent tree: its first extent
    if (le16(b, 270) == 0 || le16(b, 274) != 0 || le32(b, 280) != 0) return std::nullopt;
    first = (uint64_t(le16(b, 286)) << 32) | le32(b, 288);
  } else {
    first = le32(b, 268);
  }
  const uint64_t blocks = ((uint64_t(le32(b, 328)) << 32) | le32(b, 332)) / block;
  if (first == 0 || blocks < 2 || first > (uint64_t(1) << 40)) return std::nullopt;
  const uint64_t lead = block == 1024 ? 0 : 1024;  // the copy's place in its block
  std::array<uint8_t, 16> j{};
  const uint64_t own = first * block;  // below 2^56
  if (x >= 1024 && pass.device->read_at(x - 1024 + own, j) && jbd2_super(Bytes(j), block)) return std::nullopt;
  if (x < lead) return std::nullopt;
  const uint64_t at = x - lead;  // the journal block that holds the copy
  const uint64_t walk = std::min(blocks - 1, kMaxWalk);
  std::vector<uint8_t> piece;
  for (uint64_t k = 1; k <= walk && at >= k * block && pass.journal_bytes < kMaxScanBytes;) {
    // Blocks k .. k + n - 1 before the copy, read as one piece.
    const uint64_t n = std::min({walk - k + 1, kPiece / block, at / block - k + 1});
    const uint64_t low = at - (k + n - 1) * block;
    piece.assign(size_t(n * block), 0);
    pass.journal_bytes += piece.size();
    if (!pass.device->read_at(low, piece)) return std::nullopt;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t pos = at - (k + i) * block;
      if (!jbd2_super(Bytes(piece).subspan(size_t(pos - low), 16), block)) continue;
      if (pos < own) return std::nullopt;
      return pos - own;
    }
    k += n;
  }
  return std::nullopt;
}

// Whether x lies inside a candidate of the family of `kind`.
bool inside(Pass& pass, uint64_t x, fs::FsKind kind) {
  const FoundPartition* v = pass.candidates.containing(x);
  return v && kind_family(v->recognized.kind) == kind_family(kind);
}

// The start of a disc of which only the terminator of its descriptor set
// is left: the root directory after it places the disc. A terminator
// inside a disc already seen is that disc's.
std::optional<uint64_t> iso_lone_terminator(Pass& pass, uint64_t x, Bytes b) {
  if (b[0] != 255 || inside(pass, x, fs::FsKind::Iso9660)) return std::nullopt;
  return scnfs::iso_root_origin(*pass.device, x, pass.root_bytes);
}

size_t evidence(Pass& pass, uint64_t x, Bytes b, Hypotheses& out) {
  size_t n = 0;
  auto add = [&](uint64_t start, const char* label, Copy copy = Copy::none, uint64_t before = 0) {
    out[n++] = {start, label, copy, before};
  };
  const bool mark55 = b[510] == 0x55 && b[511] == 0xAA;
  if (mark55 || has(b, 3, "NTFS    ") || has(b, 3, "EXFAT   ") || has(b, 3, "ReFS")) {
    uint64_t off = uint64_t(le16(b, 50)) * le16(b, 11);
    // A backup found with its primary gone still stands for the volume
    // where the primary began, not for one of its own 6 sectors later.
    if (le16(b, 22) == 0 && le32(b, 36) != 0 && off != 0 && le16(b, 11) >= 512 && x >= off &&
        (pass.candidates.starts_at(x - off) || fat32_backup(pass, x, off, b))) {
      add(x - off, kBackupBootSector);
    } else if (has(b, 3, "EXFAT   ") && b[108] >= 9 && b[108] <= 12 && x >= (uint64_t(12) << b[108]) &&
               exfat_backup(pass, x, uint64_t(12) << b[108], b)) {
      // The backup boot region begins 12 sectors into the volume.
      add(x - (uint64_t(12) << b[108]), kBackupBootSector);
    } else {
      add(x, kBootSector);
    }
  }
  if (has(b, 0, "XFSB")) {
    // Each allocation group begins with a copy of the superblock: it stands
    // for the volume the group lies in, not for one of its own.
    if (auto origin = scnxfs::copy_origin(*pass.device, x, b)) add(*origin, kSuperblockCopy, Copy::xfs);
    else add(x, kSuperblock);
  } else if (has(b, 32, "NXSB")) {
    // The checkpoint area keeps copies of the container superblock: one
    // found where a container already seen keeps its checkpoints is that
    // container again.
    if (auto origin = apfs_checkpoint(pass, x, b)) add(*origin, kSuperblockCopy);
    else add(x, kSuperblock);
  }
  if (x >= 32768 && has(b, 1, "CD001")) {
    if (auto disc = iso_session(pass, x, b)) add(*disc, kSuperblockCopy);
    else if (auto own = iso_displaced(pass, x, b)) add(own->first, kSuperblockCopy, Copy::iso, own->second);
    else if (auto root = iso_lone_terminator(pass, x, b)) add(*root, kSuperblockCopy, Copy::iso);
    else add(x - 32768, kSuperblock);
  }
  // "H+" alone is common in other data (x86 code holds it often): a
  // candidate also has the version that follows the signature, 4 or 5.
  if (x >= 1024 && (has(b, 0, "H+") || has(b, 0, "HX")) && (be16(b, 2) == 4 || be16(b, 2) == 5)) {
    // The alternate header near the end stands for the volume it ends.
    if (auto start = hfs_alternate(pass, x, b)) add(*start, kSuperblockCopy, Copy::hfs);
    else add(x - 1024, kSuperblock);
  } else if (x >= 1024 && has(b, 0, "BD") && hfs_mdb(b)) {
    // A classic volume, or the wrapper of an HFS+ one (whose own header is
    // found by its signature as well).
    if (auto start = hfs_classic_alternate(pass, x, b)) add(*start, kSuperblockCopy, Copy::hfs);
    else add(x - 1024, kSuperblock);
  }
  if (x >= 1024 && le16(b, 56) == 0xEF53 && le32(b, 24) <= 6) {
    uint32_t e = le32(b, 24);
    uint16_t g = le16(b, 90);
    if (g == 0) {
      if (auto origin = ext_journal_origin(pass, x, b)) add(*origin, kSuperblockCopy, Copy::ext);
      else add(x - 1024, kSuperblock);
    } else {
      // g < 2^16, blocks per group < 2^32, block size <= 2^16: no overflow.
      uint64_t off = uint64_t(g) * le32(b, 32) * (uint64_t(1) << (10 + e)) + (e == 0 ? 1024 : 0);
      if (x >= off) add(x - off, kSuperblockCopy, Copy::ext);
    }
  }
  if (scnfs::ext_root_folder(b) && !inside(pass, x, fs::FsKind::Ext4))
    if (auto origin = scnfs::ext_root_origin(*pass.device, x, b, pass.root_bytes))
      add(*origin, kSuperblockCopy, Copy::ext_root);
  if (has(b, 64, "_BHRfS_M")) {
    uint64_t own = le64(b, 48);
    if (x >= own && own == 65536) add(x - 65536, kSuperblock);
    else if (x >= own && (own == 67108864ull || own == 274877906944ull)) add(x - own, kSuperblockCopy);
  }
  if (b.size() >= 1376 && x >= 8192 && scnufs::magic(b)) {
    // Every cylinder group keeps a copy of the superblock: it stands for the
    // volume its group lies in, not for volumes 8 or 64 KiB before it.
    if (auto origin = scnufs::copy_origin(*pass.device, x, b)) {
      add(*origin, kSuperblockCopy, Copy::ufs);
    } else if (auto own = scnufs::own_offset(b)) {
      // The superblock records its own place in the volume: a second start
      // 8 or 64 KiB away would be a volume that does not exist.
      if (x >= *own) add(x - *own, kSuperblock);
    } else {
      add(x - 8192, kSuperblock);
      if (x >= 65536) add(x - 65536, kSuperblock);
    }
  }
  return n;
}

io::Device window(const Pass& pass, uint64_t start) {
  uint64_t size = pass.device->size();
  return io::SliceIo::make(pass.device, start, start < size ? size - start : 0, pass.device->name());
}

bool copy_family(Copy via, fs::FsKind kind) {
  using K = fs::FsKind;
  switch (via) {
    case Copy::ext:
    case Copy::ext_root: return kind == K::Ext2 || kind == K::Ext3 || kind == K::Ext4;
    case Copy::ufs: return kind == K::Ufs1 || kind == K::Ufs2;
    case Copy::xfs: return kind == K::Xfs;
    case Copy::hfs: return kind == K::HfsPlus || kind == K::Hfs;
    case Copy::iso: return kind == K::Iso9660;
    default: return false;
  }
}

// The volume at `start` as the superblock copy at x describes it, put in
// the place where its own superblock lies.
std::optional<fs::Recognized> through_copy(const Pass& pass, uint64_t start, uint64_t x, Copy via) {
  using K = fs::FsKind;
  const K kind = via == Copy::ext || via == Copy::ext_root ? K::Ext4
                 : via == Copy::ufs ? K::Ufs2
                 : via == Copy::hfs ? K::HfsPlus
                 : via == Copy::iso ? K::Iso9660
                                    : K::Xfs;
  io::Device seen = scnfs::through_copy(pass.device, window(pass, start), kind, x, false);
  if (!seen) return std::nullopt;
  auto found = fs::recognize(*seen);
  if (found && !copy_family(via, found->kind)) found.reset();
  return found;
}

// Whether a file record ("FILE") starts where the NTFS boot sector `b`
// puts the MFT, or its mirror, for a volume starting at `start`.
bool ntfs_mft_at(const Pass& pass, uint64_t start, Bytes b) {
  const uint64_t sector = le16(b, 11);
  const uint8_t spc = b[13];
  const uint64_t cluster = spc <= 0x80 ? sector * spc : (spc >= 0xEC ? uint64_t(1) << (256 - spc) : 0);
  if (cluster == 0) return false;
  for (size_t field : {48, 56}) {
    const uint64_t lcn = le64(b, field);
    if (lcn == 0 || lcn > (uint64_t(1) << 40)) continue;
    std::array<uint8_t, 4> sig{};
    const uint64_t at = start + lcn * cluster;  // cluster below 2^21: no overflow
    if (at >= start && pass.device->read_at(at, sig) && std::memcmp(sig.data(), "FILE", 4) == 0) return true;
  }
  return false;
}

// The volume an NTFS boot sector `b`, lying where the last sector of a
// volume starting at `start` would be, is a left-over backup of: a resize
// writes the primary and a new backup for the new size and leaves the old
// backup where the old end was. The primary at `start`, already a candidate,
// shares the backup's serial number and gives another size.
std::optional<fs::Recognized> ntfs_stale_backup(Pass& pass, uint64_t start, Bytes b) {
  if (!pass.candidates.starts_at(start)) return std::nullopt;
  std::array<uint8_t, 512> own{};
  if (!pass.device->read_at(start, own)) return std::nullopt;
  const Bytes p(own);
  if (!has(p, 3, "NTFS    ") || le64(p, 72) != le64(b, 72) || le64(p, 40) == le64(b, 40)) return std::nullopt;
  auto found = fs::recognize(*window(pass, start));
  if (!found || found->kind != fs::FsKind::Ntfs || !pass.candidates.find(start, found->size)) return std::nullopt;
  return found;
}

// Whether a volume of another family than NTFS is a candidate at `start`.
bool ntfs_replaced(Pass& pass, uint64_t start) {
  const FoundPartition* v = pass.candidates.containing(start);
  return v && v->start == start && kind_family(v->recognized.kind) != kind_family(fs::FsKind::Ntfs);
}

// Recognition of every hypothesis; true when a volume was recognised.
bool recognise(Pass& pass, uint64_t x, Bytes b, const Hypotheses& hyp, size_t n, uint8_t& cls) {
  bool recognised = false, recorded = false;
  for (size_t i = 0; i < n; ++i) {
    auto [start, label, via, before] = hyp[i];
    // A FAT32 backup boot sector whose primary was not seen is recognised
    // in the primary's place; with the primary seen, the primary speaks.
    const bool copy = label == kBackupBootSector && start < x && !pass.candidates.starts_at(start);
    auto found = copy ? fs::recognize(*byfiles::from_boot_copy(window(pass, start), b))
                      : fs::recognize(*window(pass, start));
    // A volume whose superblock is gone, or whose start another volume
    // overwrote, is recognised by the copy.
    if (via != Copy::none && !(found && copy_family(via, found->kind)))
      if (auto own = through_copy(pass, start, x, via)) {
        found = std::move(own);
        // A later session's descriptors size that session alone.
        if (via == Copy::iso && found->size != 0) found->size += before;
      }
    if (!found) continue;
    if (!family_wanted(pass.options.kinds, found->kind)) continue;
    if (found->kind == fs::FsKind::Hfs && has(b, 0, "BD")) found->size = hfs_classic_size(pass, start, b);
    if (found->kind == fs::FsKind::Ntfs && x < std::max(pass.mft.mark, pass.aux.mark)) continue;
    // An NTFS boot sector also stands in the last sector of its volume:
    // when the volume that ends with it is already a candidate, it is that
    // volume's backup rather than a volume of its own.
    if (found->kind == fs::FsKind::Ntfs && label == kBootSector && found->size != 0 &&
        x + pass.sector >= found->size && pass.candidates.find(x + pass.sector - found->size, found->size)) {
      start = x + pass.sector - found->size;
      label = kBackupBootSector;
    } else if (found->kind == fs::FsKind::Ntfs && label == kBootSector && found->size != 0 &&
               x + pass.sector >= found->size) {
      // With the primary gone, the backup still places its volume when an
      // MFT record lies where it puts the MFT or its mirror.
      const uint64_t begin = x + pass.sector - found->size;
      if (auto live = ntfs_stale_backup(pass, begin, b)) {
        start = begin;
        label = kBackupBootSector;
        found = std::move(live);
      } else if (ntfs_mft_at(pass, begin, b)) {
        if (auto own = fs::recognize(*byfiles::from_boot_copy(window(pass, begin), b));
            own && own->kind == fs::FsKind::Ntfs) {
          start = begin;
          label = kBackupBootSector;
          found = std::move(own);
        }
      } else if (ntfs_replaced(pass, begin) && !ntfs_mft_at(pass, x, b)) {
        // The backup left behind by a volume that a volume of another family
        // replaced at its start: no volume begins here.
        continue;
      }
    }
    // exFAT keeps a copy of its boot region from sector 12: the same volume
    // again, not one of its own.
    if (found->kind == fs::FsKind::ExFat && label == kBootSector && b[108] >= 9 && b[108] <= 12) {
      uint64_t off = uint64_t(12) << b[108];
      if (x >= off && pass.candidates.find(x - off, found->size)) {
        start = x - off;
        label = kBackupBootSector;
      }
    }
    // A root folder block is no superblock to record.
    if (!recorded && via != Copy::ext_root) {
      recorded = true;
      if (auto rec = scnitems::boot_record(found->kind, b, x)) {
        if (rec->code == 0x301) {
          size_t keep = std::min<size_t>(b.size(), 1024);
          pass.ext_copies.push_back({pass.result.records.size(), x, std::vector<uint8_t>(b.begin(), b.begin() + keep)});
        }
        if (rec->code == 0x101 && label == kBootSector)
          if (auto root = scnitems::fat_root(rec->payload)) pass.fat_dirs.add_root(*root);
        pass.result.records.push_back(std::move(*rec));
      }
    }
    cls = with_volume(cls, found->kind);
    pass.candidates.hit(start, std::move(*found), x, label);
    recognised = true;
  }
  return recognised;
}

bool mbr_table(Pass& pass, uint64_t x, Bytes b) {
  if (!(b[510] == 0x55 && b[511] == 0xAA)) return false;
  for (size_t e = 446; e < 510; e += 16)
    if (b[e] & 0x7F) return false;
  PartitionTable t{x, {}};
  for (size_t e = 446; e < 510; e += 16) {
    uint32_t count = le32(b, e + 12);
    if (count != 0 && b[e + 4] != 0) t.parts.emplace_back(uint64_t(le32(b, e + 8)) * 512, uint64_t(count) * 512);
  }
  if (t.parts.empty()) return false;
  pass.tables.push_back(std::move(t));
  return true;
}

bool gpt_table(Pass& pass, uint64_t x, Bytes b) {
  if (x < pass.sector || !has(b, 0, "EFI PART")) return false;
  uint64_t at = x - pass.sector;
  auto layout = partition::parse(*window(pass, at));
  PartitionTable t{at, {}};
  for (const auto& p : layout.partitions) t.parts.emplace_back(p.offset, p.size);
  pass.tables.push_back(std::move(t));
  return true;
}

void structures(Pass& pass, uint64_t x, Bytes b, uint8_t& cls) {
  if (has(b, 0, "FILE")) {
    pass.mft.mark = std::max(pass.mft.mark, pass.aux.mark);
    pass.mft.push(x, b);
    pass.aux.mark = std::max(pass.aux.mark, pass.mft.mark);
    if (le16(b, 4) == 0x30) {
      cls = with_metadata(cls);
      pass.result.loose_hits.emplace_back(x, kMftRecord);
    }
  } else if (has(b, 0, "RSTR") || has(b, 0, "INDX") || le32(b, 0) == 0x3808876Bu) {
    pass.aux.mark = std::max(pass.aux.mark, pass.mft.mark);
    pass.aux.push(x, b);
    pass.mft.mark = std::max(pass.mft.mark, pass.aux.mark);
  } else if (has(b, 0, ".          ") && (b[11] & 0x10) && has(b, 32, "..         ")) {
    cls = with_metadata(cls);
    pass.result.loose_hits.emplace_back(x, kFatDirectory);
  } else if (b[6] == 1 && b[8] == '.') {
    if (auto payload = scnmeta::ext_dir_record(b, x)) {
      cls = with_metadata(cls);
      pass.result.records.push_back({0x302, std::move(*payload)});
    }
  }
}

// Whether any step of the hunt could act at a position with these bytes,
// whatever the pass holds: the signatures and byte tests each step starts
// with, none of them stricter than the step's own. The collectors that
// carry state from one position to the next (a FAT table run that
// continues, an APFS scan that looks between positions) are asked by the
// hunt itself.
bool may_act(Bytes b) {
  if (b.size() < 512) return true;  // the last bytes of a drive: rare, looked at in full
  // A sector of zeros (common in the free space of volumes) has no
  // signature and no directory entry; the tests that look further on
  // still run.
  if (!any_nonzero(b.first(512)))
    return (b.size() >= 1376 && scnufs::magic(b)) || scnfs::HfsScan::may_take(b) || scnfs::refs_block(b) != 0 ||
           scnitems::FatFats::may_take(b);
  const uint32_t head = le32(b, 0);
  auto is = [&](const char* sig) { return std::memcmp(&head, sig, 4) == 0; };
  // Partition tables, boot sectors and superblocks (the evidence).
  if ((b[510] == 0x55 && b[511] == 0xAA) || has(b, 3, "NTFS    ") || has(b, 3, "EXFAT   ") || has(b, 3, "ReFS") ||
      is("XFSB") || has(b, 32, "NXSB") || has(b, 1, "CD001") || (b[0] == 'H' && (b[1] == '+' || b[1] == 'X')) ||
      (b[0] == 'B' && b[1] == 'D') || le16(b, 56) == 0xEF53 || has(b, 64, "_BHRfS_M") || has(b, 0, "EFI PART"))
    return true;
  // File-system structures.
  if (is("FILE") || is("RSTR") || is("INDX") || head == 0x3808876Bu || b[0] == '.' || (b[6] == 1 && b[8] == '.'))
    return true;
  if (b.size() >= 1376 && scnufs::magic(b)) return true;
  return scnfs::HfsScan::may_take(b) || scnfs::ApfsSupers::may_take(b) || scnfs::refs_block(b) != 0 ||
         scnitems::FatDirs::may_take(b) || scnitems::FatFats::may_take(b);
}

// The steps of the hunt at one position. A test added to them, or to
// evidence() and structures(), needs its first byte test in may_act too:
// the hunt only reaches the positions may_act marks.
void hunt_at(Pass& pass, uint64_t x, Bytes b, bool on_sector, uint8_t& cls) {
  Hypotheses hyp;
  if (b.size() >= 1376 && scnufs::magic(b)) pass.ufs_copies.push_back({x, std::vector<uint8_t>(b.begin(), b.begin() + 1376)});
  if (has(b, 0, "XFSB")) pass.xfs_positions.push_back(x);
  if (pass.hfs) pass.hfs->feed(x, b);
  if (pass.apfs) pass.apfs->feed(x, b);
  if (pass.refs) pass.refs->feed(x, b);
  if (b.size() >= 512 && on_sector) {
    size_t n = evidence(pass, x, b, hyp);
    if (!(n && recognise(pass, x, b, hyp, n, cls))) {
      if (mbr_table(pass, x, b) || gpt_table(pass, x, b)) cls = with_table(cls);
      else structures(pass, x, b, cls);
    }
  }
  if (b.size() >= 512) {
    pass.fat_dirs.push(b, x);
    pass.fat_fats.push(x, b);
  }
}

}  // namespace

void hunt_marks(std::span<const uint8_t> buf, uint64_t from, uint64_t to, std::vector<uint32_t>& marks) {
  for (uint64_t o = from; o < to; o += 512)
    if (may_act(buf.subspan(static_cast<size_t>(o)))) marks.push_back(static_cast<uint32_t>(o));
}

uint8_t hunt(Pass& pass, uint64_t pos, std::span<const uint8_t> buf, uint64_t len, uint8_t cls,
             std::span<const uint32_t> marks) {
  // The marked offsets, and the positions the collectors' state asks for
  // besides: where the last FAT table run continues, and every position
  // while the APFS scan looks off the grid. Elsewhere no step would act.
  size_t i = 0;
  for (uint64_t o = 0;;) {
    uint64_t next = i < marks.size() ? marks[i] : len;
    if (pass.apfs && !pass.apfs->on_grid(pos + o)) next = o;
    if (auto c = pass.fat_fats.continues_at(); c && *c >= pos + o && *c - pos < next && (*c - pos - o) % 512 == 0)
      next = *c - pos;
    if (next >= len) break;
    hunt_at(pass, pos + next, buf.subspan(static_cast<size_t>(next)), next % pass.sector == 0, cls);
    if (i < marks.size() && marks[i] == next) ++i;
    o = next + 512;
  }
  return cls;
}

bool any_nonzero(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size(), i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w[8];
    std::memcpy(w, p + i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return true;
  }
  for (; i < n; ++i)
    if (p[i]) return true;
  return false;
}

}  // namespace quorlin::scan
