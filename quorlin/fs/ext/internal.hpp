// Types shared inside the ext reader.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorlin/cache.hpp"
#include "quorlin/fs/ext/format.hpp"
#include "quorlin/fs/jbd2.hpp"
#include "quorlin/time.hpp"

namespace quorlin::fs::ext {

using Bytes = std::span<const uint8_t>;

// Feature bits the reader looks at.
inline constexpr uint32_t kCompatJournal = 0x4;
inline constexpr uint32_t kCompatSparseSuper2 = 0x200;
inline constexpr uint32_t kIncompatFiletype = 0x2;
inline constexpr uint32_t kIncompatMetaBg = 0x10;
inline constexpr uint32_t kIncompat64Bit = 0x80;
inline constexpr uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr uint32_t kRoSparseSuper = 0x1;
inline constexpr uint32_t kRoGdtCsum = 0x10;
inline constexpr uint32_t kRoBigalloc = 0x200;
inline constexpr uint32_t kRoMetadataCsum = 0x400;

// Inode flags and mode types.
inline constexpr uint32_t kFlagExtents = 0x80000;
inline constexpr uint32_t kFlagInline = 0x10000000;
inline constexpr uint32_t kTypeMask = 0xF000;
inline constexpr uint32_t kTypeDir = 0x4000;
inline constexpr uint32_t kTypeLink = 0xA000;
inline constexpr uint32_t kTypeFile = 0x8000;

// FIFO, character device, folder, block device, file, link, socket.
constexpr bool known_type(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x1000: case 0x2000: case 0x4000: case 0x6000: case 0x8000: case 0xA000: case 0xC000: return true;
    default: return false;
  }
}

// One block group's descriptor; the high halves of a wide (64-byte or
// larger) descriptor are part of each field.
struct GroupDesc {
  static constexpr uint16_t kInodeUninit = 0x1;
  static constexpr uint16_t kBlockUninit = 0x2;

  uint64_t block_bitmap = 0;
  uint64_t inode_bitmap = 0;
  uint64_t inode_table = 0;
  uint64_t used_dirs = 0;
  uint64_t unused_inodes = 0;
  uint16_t flags = 0;

  static GroupDesc parse(Bytes d);
};

inline constexpr uint32_t kXattrMagic = 0xEA020000;
inline constexpr size_t kMaxRuns = 1'048'576;
inline constexpr size_t kMaxXattrs = 4096;
inline constexpr uint64_t kMaxXattrValue = 64ull << 20;
inline constexpr uint64_t kMaxDirBlocks = 1'048'576;

struct Inode {
  std::vector<uint8_t> raw;
  bool has_crtime = false;
  // Times since the Unix epoch: the 32-bit seconds fields are signed
  // (before 1970 is negative); where the inode has a time's extra field, its
  // low two bits count further 2^32-second epochs (after 2038) and the rest
  // are the nanoseconds.
  Time crtime;
  uint64_t size = 0;
  uint64_t xattr_block = 0;
  uint32_t mode = 0;
  Time atime;
  Time ctime;
  Time mtime;
  uint32_t dtime = 0;
  uint32_t flags = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 60> block{};
  uint16_t links = 0;

  uint32_t type() const { return mode & kTypeMask; }
  bool inline_data() const { return (flags & kFlagInline) != 0; }
  bool extents() const { return (flags & kFlagExtents) != 0; }
  bool deleted() const { return links == 0 || dtime != 0; }
  // A symbolic link whose target sits in the block area.
  bool fast_link() const { return type() == kTypeLink && size < 60 && !extents(); }
};

// Drops from one folder's listing the slack records that name a file listed
// live there (what a rename or an htree split leaves behind: the same file,
// not a deleted one), and deleted names found twice.
void drop_slack_copies(std::vector<FileEntry>& out);

// Parses an inode record (at least 128 bytes are the caller's concern).
Inode parse_inode(Bytes raw);

struct Run {
  uint64_t logical = 0;
  uint64_t physical = 0;
  uint64_t count = 0;
  bool operator==(const Run&) const = default;
};
using Runs = std::vector<Run>;

// Block number → the whole block, or nothing.
using BlockReader = std::function<std::optional<std::vector<uint8_t>>(uint64_t)>;
// (value inode, value size) → the value, or nothing.
using ValueReader = std::function<std::optional<std::vector<uint8_t>>(uint32_t, uint32_t)>;
using Xattrs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

void parse_extents(Bytes node, uint32_t budget, const BlockReader& read, Runs& runs);

// The classic block map: 15 pointers, direct ones then three indirect levels.
struct BlockMap {
  uint64_t limit;
  uint64_t per_block;
  const BlockReader& read;
  Runs& runs;
  uint64_t counter = 0;
  uint64_t reads = 0;
  // A real map has no more indirect blocks than the volume has blocks.
  uint64_t max_indirect = UINT64_MAX;
  void walk(uint32_t ptr, unsigned level);
  // Indirect blocks read at most: enough for 2^30 mapped blocks, so that a
  // hostile map of readable, empty indirect blocks cannot keep the walk
  // going for hours; blocks past it are treated as holes.
  uint64_t max_reads() const {
    return std::min(max_indirect, std::max<uint64_t>(65536, (uint64_t(1) << 30) / std::max<uint64_t>(per_block, 1)));
  }
};
void parse_blockmap(Bytes pointers, uint64_t limit, uint64_t per_block, const BlockReader& read, Runs& runs,
                    uint64_t max_indirect = UINT64_MAX);

std::vector<uint8_t> inline_data(const Inode& ino);
void parse_xattrs(Bytes area, size_t first, const ValueReader& values, Xattrs& out);

// Candidate-extent-tree plausibility of a journal copy's block area.
bool plausible_block_area(const Inode& ino, uint64_t block_count);

struct JournalState {
  jbd2::Journal journal;
  Runs runs;
};

struct Recovered {
  Inode inode;
  Runs runs;
  Runs journal_runs;
  uint64_t lost_blocks = 0;
};

class Ext final : public FileSystem {
 public:
  Ext(Sb sb, io::Device dev) : sb_(std::move(sb)), dev_(std::move(dev)) {}

  // Interface slots.
  FsKind kind() const override { return sb_.kind(); }
  std::string label() const override { return sb_.label; }
  std::vector<props::PropGroup> props() const override { return sb_.props(); }
  FileId root() const override { return 2; }
  Result<std::vector<FileEntry>> list(FileId folder) override { return list_with(folder, true); }
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return dev_; }
  uint32_t block_size() const override { return sb_.block_size; }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  Result<size_t> read_stream(const FileEntry&, std::string_view, uint64_t, std::span<uint8_t>) override;
  Result<Xattrs> xattrs(const FileEntry& entry) override;
  std::optional<std::vector<uint8_t>> security(const FileEntry&) override { return std::nullopt; }
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::vector<FileEntry> metafiles() override;
  std::optional<std::vector<fs::Run>> free_extents() override;

  const Sb& sb() const { return sb_; }

  // Group descriptors, inodes, block maps.
  uint64_t desc_offset(uint64_t group) const;
  Result<GroupDesc> desc(uint64_t group);
  Result<uint64_t> inode_table(uint64_t group);
  Result<Inode> inode(uint64_t number);
  // The largest size the inode's block map or extent tree can address; a
  // larger i_size (hostile or damaged) is cut to it.
  uint64_t addressable(const Inode& ino) const;
  Runs runs(const Inode& ino) const;
  std::shared_ptr<const Runs> runs_cached(const Inode& ino);
  Result<size_t> read_inode_data(const Inode& ino, uint64_t offset, std::span<uint8_t> buffer);
  Result<size_t> read_runs(const Inode& ino, const Runs& runs, uint64_t offset, std::span<uint8_t> buffer) const;
  std::optional<std::vector<uint8_t>> read_block(uint64_t block) const;

  // Directories and entries.
  Result<std::vector<FileEntry>> list_with(FileId dir, bool full);
  void parse_dir_block(Bytes block, FileId dir, std::vector<FileEntry>& out, bool full,
                       RunBudget* budget = nullptr);
  // Without a budget the entry always carries its runs; with one, only
  // while the listing's budget lasts (reads go through the inode either way).
  FileEntry entry(FileId parent, uint32_t n, std::string name, uint8_t file_type, bool deleted,
                  RunBudget* budget = nullptr);
  FileEntry light_entry(FileId parent, uint32_t n, std::string name, uint8_t file_type, bool deleted);

  // The journal side.
  std::shared_ptr<const JournalState> journal_with(const Progress& progress);
  std::shared_ptr<const JournalState> journal_loaded() const;
  std::optional<std::vector<uint8_t>> journal_read(const Runs& runs, uint64_t first, uint64_t count) const;
  std::shared_ptr<const Recovered> recovered_for(uint64_t ino, const Inode& live);
  bool block_in_use(uint64_t block);
  std::vector<std::tuple<std::string, uint32_t, uint8_t>> journal_entries(uint64_t dir, const Runs& dir_runs,
                                                                        std::unordered_set<uint64_t>& listed);

 private:
  std::optional<Recovered> choose_copy(uint64_t ino, const Inode& live, const JournalState& js);
  Runs copy_runs(const Inode& copy, uint32_t copy_seq, const JournalState& js);
  std::optional<std::vector<uint8_t>> bitmap_for(uint64_t group);
  bool inode_csum_ok(uint64_t ino, Bytes rec) const;

  Sb sb_;
  io::Device dev_;

  static constexpr size_t kDescCacheLimit = 16384;
  BoundedCache<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> desc_cache_{kDescCacheLimit};

  struct RunsKey {
    std::array<uint8_t, 60> block{};
    uint64_t size = 0;
    uint32_t flags = 0;
    bool operator==(const RunsKey&) const = default;
  };
  std::mutex runs_mu_;
  std::optional<RunsKey> runs_key_;
  std::shared_ptr<const Runs> runs_val_;

  enum class JState { NotLoaded, Loaded, Failed };
  std::mutex jload_mu_;           // held for a whole load
  mutable std::mutex jstate_mu_;  // guards the three fields below
  JState jstate_ = JState::NotLoaded;
  std::shared_ptr<const JournalState> journal_;
  std::string jerror_;

  // Slices of inode tables that inode() cuts inodes from (at most 16 MiB).
  static constexpr uint64_t kInodeSlice = 65536;
  BoundedCache<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> inode_slices_{256};

  static constexpr size_t kInodeCacheLimit = 65536;
  BoundedCache<uint64_t, std::shared_ptr<const Recovered>> inode_cache_{kInodeCacheLimit};

  static constexpr size_t kBitmapCacheLimit = 4096;
  BoundedCache<uint64_t, std::shared_ptr<const std::vector<uint8_t>>> bitmap_cache_{kBitmapCacheLimit};
};

}  // namespace quorlin::fs::ext
