// The record scans and collectors that the drive pass feeds at every
// position and finishes after the pass, with the post-pass steps that read
// records back. Each family's scan lives in its own module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorlin/scan.hpp"

namespace quorlin::scan {
using Bytes = std::span<const uint8_t>;
}

namespace quorlin::scan::scnitems {

// The normalised record of a recognised boot sector or superblock at X.
std::optional<ScanRecord> boot_record(FsKind kind, Bytes bytes, uint64_t position);
// The root-directory position a FAT boot record (0x101) names.
std::optional<uint64_t> fat_root(Bytes payload);

// The UTF-16 code units of an 8-bit label read as UTF-8 (a byte that starts
// no well-formed sequence reads as a blank).
std::vector<uint16_t> label_units(Bytes bytes);

// Whether a 512-byte sector may be a FAT directory sector: false when its
// short names hold more characters no FAT name may hold than it has
// entries, or when the directory statistics would score it below -100.
bool fat_precheck(Bytes sector);

class FatDirs {
 public:
  FatDirs();
  ~FatDirs();
  uint64_t now = 0;  // the scan's start, FILETIME
  void add_root(uint64_t position);
  void push(Bytes bytes, uint64_t position);
  // False when push keeps nothing of these bytes, whatever it was given
  // before: a test of the bytes alone, safe on any thread.
  static bool may_take(Bytes bytes);
  std::vector<ScanRecord> finish();
  uint64_t memory() const { return memory_; }

 private:
  struct Dir;
  struct Parse;
  void close_counts();
  std::vector<Dir> dirs_;
  std::vector<uint64_t> roots_;
  std::unique_ptr<Parse> parse_;
  int64_t total_ = -1;
  std::array<uint64_t, 12> ages_{};
  uint64_t memory_ = 0;
};

class FatFats {
 public:
  void push(uint64_t position, Bytes bytes);
  // False when push keeps nothing of these bytes at a position where no
  // run continues (see continues_at): a test of the bytes alone.
  static bool may_take(Bytes bytes);
  // The position where the last run would continue, once there is one.
  std::optional<uint64_t> continues_at() const { return width_ ? std::optional(next_) : std::nullopt; }
  std::vector<ScanRecord> finish();
  uint64_t memory() const { return runs_.size() * sizeof(Run) + lone_.size() * sizeof(Lone); }

 private:
  struct Run {
    uint64_t position, length, width, first, count, sectors;
  };
  // A first table sector of few used entries, kept until its copy a
  // table length later shows it to be a table.
  struct Lone {
    uint64_t position;
    uint32_t width, entries;
    bool recorded;
    std::array<uint8_t, 512> bytes;
  };
  bool run_sector(uint64_t position, Bytes bytes);
  void lone_sector(uint64_t position, Bytes bytes);
  void insert_run(const Run& run);
  std::vector<Run> runs_;
  std::vector<Lone> lone_;
  uint64_t next_ = 0;   // where the last run would continue
  uint32_t width_ = 0;  // the last run's entry width, 0 before the first
};

}  // namespace quorlin::scan::scnitems

namespace quorlin::scan::scnmeta {

// The compact file-age and byte-total summary words of 12 age-bucket counts
// (11 buckets of file age, then files without a time), tag word last.
std::vector<uint32_t> summary(const std::array<uint64_t, 12>& buckets, uint64_t total);
// The age bucket of a file time against the scan's start (both FILETIME).
size_t age_bucket(uint64_t now, uint64_t time);

class MftChunks {
 public:
  MftChunks();
  ~MftChunks();
  uint64_t mark = 0;  // no block below it is taken again
  void push(uint64_t position, Bytes bytes);
  std::vector<ScanRecord> finish(uint64_t now);
  uint64_t memory() const { return memory_; }

 private:
  struct Chunk;
  std::vector<Chunk> chunks_;
  std::vector<uint8_t> copy_;  // the record being read, reused
  uint64_t pending_start_ = 0, pending_length_ = 0;
  uint64_t memory_ = 0;
};

// The payload of an ext directory block that begins with its "." entry.
std::optional<std::vector<uint8_t>> ext_dir_record(Bytes bytes, uint64_t position);

struct ExtCopy {
  size_t record = 0;  // index of the 0x301 record made for it
  uint64_t position = 0;
  std::vector<uint8_t> bytes;
};
// One payload per copy, in order, with the statistics read from the drive.
std::vector<std::vector<uint8_t>> ext_super_records(const io::BlockIo& device, const std::vector<ExtCopy>& copies,
                                                    uint64_t now, uint64_t start, uint64_t reached, uint32_t chunk);

}  // namespace quorlin::scan::scnmeta

namespace quorlin::scan::byfiles {

// Index records, $LogFile restart pages and shadow-copy store blocks, kept
// as runs during the pass for the NTFS lost-volume search.
class NtfsAux {
 public:
  uint64_t mark = 0;
  void push(uint64_t position, Bytes bytes);
  std::vector<ScanRecord> finish();
  uint64_t memory() const { return idx_.size() * sizeof(Idx) + logs_.size() * sizeof(Log) + rps_.size() * sizeof(Rp); }

 private:
  struct Idx {
    uint64_t position, vcn, parent;
    uint32_t length;
  };
  struct Log {
    uint64_t position, file_size;
    uint32_t length, pages;
  };
  struct Rp {
    uint64_t position, store_origin, relative, run_length, extent;
  };
  size_t index(uint64_t p, Bytes b);
  size_t restart(uint64_t p, Bytes b);
  size_t shadow(uint64_t p, Bytes b);
  std::vector<Idx> idx_;
  std::vector<Log> logs_;
  std::vector<Rp> rps_;
  uint64_t window_start_ = 0, window_length_ = 0;
};

// The lost-volume search: new volumes, and the indices of the candidates
// they supersede.
std::pair<std::vector<FoundPartition>, std::vector<size_t>> find(const std::vector<ScanRecord>& records,
                                                                  const std::vector<FoundPartition>& candidates,
                                                                  uint64_t drive_size,
                                                                  const std::vector<uint64_t>& carved_offsets);

// Grows the NTFS and exFAT volumes the search found to the clusters their
// allocation bitmaps count (and an NTFS volume past its MFT mirror), read
// from the drive where their property rows place them; never shrinks one.
void grow_to_bitmaps(const io::BlockIo& drive, std::vector<FoundPartition>& found);
// Lost FAT32 volumes whose search placed them at their first table, moved
// back to where their reserved sectors begin when the information sector
// and its backup six sectors later still lie before the table.
void start_at_fsinfo(const io::BlockIo& drive, std::vector<FoundPartition>& found);
// The first clusters of the allocation bitmap and the up-case table and
// the bitmap's length, as the entries of the exFAT root folder read at
// drive position `at` give them (0 for one not found), from the folder's
// first cluster (at most its first 64 KiB).
struct ExfatRoot {
  uint64_t bitmap_cluster = 0, bitmap_length = 0, upcase_cluster = 0;
};
std::optional<ExfatRoot> exfat_root(const io::BlockIo& drive, uint64_t at, uint64_t cluster);
// Lost exFAT volumes whose search placed them by their cluster heap, moved
// back to where their boot region begins when their allocation table is
// found before the heap.
void start_before_exfat_table(const io::BlockIo& drive, std::vector<FoundPartition>& found);
// Lost FAT12 and FAT16 volumes found from their two table copies alone,
// outside every volume already known or found, appended to `found`: the
// root folder after the copies, the files' sizes against their chains and
// a folder that names its own cluster place them, or, with no such folder,
// the root's files naming every chain and the data starting where the
// root ends (`carved`, the ascending starts of carved files, then tells
// the cluster size where the chains do not).
void volumes_from_tables(const io::BlockIo& drive, const std::vector<ScanRecord>& records,
                         const std::vector<FoundPartition>& known, const std::vector<uint64_t>& carved,
                         std::vector<FoundPartition>& found);

}  // namespace quorlin::scan::byfiles

namespace quorlin::scan::scnfs {

// HFS master directory blocks, HFS Plus volume headers (0x401) and runs of
// HFS B-tree nodes (0x402) found without knowing any volume.
class HfsScan {
 public:
  explicit HfsScan(uint64_t now);
  ~HfsScan();
  HfsScan(HfsScan&&) noexcept;
  void feed(uint64_t position, Bytes bytes);
  // False when feed takes nothing of these bytes, whatever it was fed
  // before: a test of the bytes alone, safe on any thread.
  static bool may_take(Bytes bytes);
  std::vector<ScanRecord> finish();
  uint64_t memory() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

class ApfsSupers {
 public:
  explicit ApfsSupers(uint64_t now);
  ~ApfsSupers();
  ApfsSupers(ApfsSupers&&) noexcept;
  void feed(uint64_t position, Bytes bytes);
  // False when feed at a position takes nothing of these bytes while the
  // scan looks on that position's 512-byte grid (see on_grid).
  static bool may_take(Bytes bytes);
  // Whether the next place the scan looks at lies on the 512-byte grid of
  // `position`: a block of a size that is not a multiple of 512 moves it
  // off, and feed then looks between the positions it is given.
  bool on_grid(uint64_t position) const;
  std::vector<ScanRecord> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ReFS boot sectors, superblocks, checkpoints and label pages as volume
// entries (0x801), and runs of B+ tree pages of one table kind (0x802),
// found without knowing any volume, for both on-disk generations.
class RefsScan {
 public:
  RefsScan(io::Device device, uint64_t now);
  ~RefsScan();
  RefsScan(RefsScan&&) noexcept;
  void feed(uint64_t position, Bytes bytes);
  std::vector<ScanRecord> finish();
  uint64_t memory() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Records read from a found APFS, UFS, XFS, Btrfs, ISO 9660 or unknown
// volume; `copy`, the position of a superblock copy the volume was found by,
// stands in for a UFS superblock that is gone.
std::vector<ScanRecord> volume_records(const io::Device& device, FsKind kind, uint64_t start, uint64_t size,
                                       std::optional<uint64_t> copy = std::nullopt);
// The volume seen through `window` with `copy` (a superblock copy) at
// offset `at` and zeros before it: a volume whose own superblock is gone,
// as its recogniser sees it through the copy.
io::Device with_copy(io::Device window, uint64_t at, Bytes copy);
// The volume seen through `window` with the superblock copy that lies at
// drive position x of `drive` put where the volume's own superblock
// belongs, for the ext, UFS, XFS, HFS and ISO 9660 families (`kind` names the family);
// none for another family or a copy that cannot be read. With `tables`, an
// ext volume also gets the copy of its group descriptors that follows the
// superblock copy, so that it can be read and not only recognised.
io::Device through_copy(const io::Device& drive, io::Device window, FsKind kind, uint64_t x, bool tables = true);

// Whether the bytes open an ext root folder block: "." and ".." both inode 2.
bool ext_root_folder(Bytes b);
// The start of the ext volume whose root folder block `b` lies at drive
// position x, when a group descriptor and the root inode it names lie where
// that start puts them and no backup superblock stands in group 1 (that
// backup places the volume better). At most `budget` bytes are read back
// (the budget shrinks by what was read).
std::optional<uint64_t> ext_root_origin(const io::BlockIo& drive, uint64_t x, Bytes b, uint64_t& budget);
// The first 2,048 bytes of the ext volume seen through `volume` whose root
// folder block lies at drive position x: zeros and a superblock rebuilt
// from its group descriptors, bitmaps and root inode. What cannot be told
// is assumed: the count of blocks is taken from the last group's block
// bitmap (a volume whose last blocks are in use reads as ending after its
// last free block), that of inodes from the first inode tables or bitmap,
// groups are full-size (8 blocks per bitmap byte); of the features only
// those the root and inode 8 show are set (file types in entries, extent
// trees, 64-bit descriptors, a journal), so label, UUID, checksums and
// times are gone.
std::optional<std::vector<uint8_t>> ext_root_head(const io::BlockIo& drive, const io::BlockIo& volume, uint64_t x);
// The start of the ISO 9660 disc whose volume descriptor at drive position
// x (within its set of 16) is followed by a root directory whose "." and
// ".." records name its own block. At most `budget` bytes are read (the
// budget shrinks by what was read).
std::optional<uint64_t> iso_root_origin(const io::BlockIo& drive, uint64_t x, uint64_t& budget);
// A primary volume descriptor for the disc seen through `volume` from its
// root directory (found as iso_root_origin finds it, after the descriptor
// set), sized to the last block its tree names.
std::optional<std::vector<uint8_t>> iso_root_primary(const io::BlockIo& volume);

}  // namespace quorlin::scan::scnfs

namespace quorlin::scan::scnufs {

// True when the bytes (at least 1,376) hold a UFS superblock magic.
bool magic(Bytes bytes);
// The start of the volume whose cylinder group keeps the superblock copy
// `sb` found at drive position x, as the group header after the copy
// numbers its group; none for a primary superblock or a copy whose header
// is gone.
std::optional<uint64_t> copy_origin(const io::BlockIo& device, uint64_t x, Bytes sb);
// Where the superblock says it lies in its volume (8,192 or 65,536 bytes
// from the start), when it records one of the two.
std::optional<uint64_t> own_offset(Bytes sb);

struct UfsCopy {
  uint64_t position = 0;
  std::vector<uint8_t> bytes;
};
void ufs_super_stats(const io::BlockIo& device, std::vector<ScanRecord>& records, const std::vector<UfsCopy>& copies,
                     uint64_t now, uint64_t start, uint64_t reached, uint32_t chunk);

}  // namespace quorlin::scan::scnufs

namespace quorlin::scan::scnxfs {

// The start of the volume whose allocation group keeps the superblock copy
// `sb` found at drive position x, as the group's AGI or AGF header numbers
// the group; none for group 0 (the primary) or a copy without headers.
std::optional<uint64_t> copy_origin(const io::BlockIo& device, uint64_t x, Bytes sb);

void xfs_super_stats(const io::BlockIo& device, std::vector<ScanRecord>& records,
                     const std::vector<uint64_t>& positions, uint64_t now, uint64_t start, uint64_t reached,
                     uint32_t chunk);

}  // namespace quorlin::scan::scnxfs

namespace quorlin::scan::stray {

StraySources stray_sources(const std::vector<ScanRecord>& records, const std::vector<FoundPartition>& volumes);
std::vector<StrayGroup> stray_metadata(const io::Device& device, const StraySources& sources,
                                       const std::vector<RawFile>& raw_files, const CancelFlag& cancel,
                                       const EventSink& progress);
std::vector<std::pair<uint64_t, RawOrigin>> stray_raw_names(const std::vector<StrayGroup>& groups,
                                                            const std::vector<RawFile>& raw_files,
                                                            uint64_t device_size);

}  // namespace quorlin::scan::stray
