// The jbd2 journal of ext3/ext4, mined for the copies of blocks it logged
// and the directory entries those copies hold. Never replayed, never
// written: the log is walked once and only block numbers are kept.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::jbd2 {

using Bytes = std::span<const uint8_t>;

// Reads `count` consecutive journal blocks from journal block `first`:
// exactly count × block size bytes, or nothing.
using ReadFn = std::function<std::optional<std::vector<uint8_t>>(uint64_t first, uint64_t count)>;

inline constexpr uint32_t kMagic = 0xC03B3998;

// Incompatible feature bits of a version 2 journal superblock.
inline constexpr uint32_t kRevoke = 0x1;
inline constexpr uint32_t k64Bit = 0x2;
inline constexpr uint32_t kAsyncCommit = 0x4;
inline constexpr uint32_t kCsumV2 = 0x8;
inline constexpr uint32_t kCsumV3 = 0x10;
inline constexpr uint32_t kFastCommit = 0x20;

// Tag flags.
inline constexpr uint32_t kTagEscaped = 0x1;
inline constexpr uint32_t kTagSameUuid = 0x2;
inline constexpr uint32_t kTagLast = 0x8;

// Caps on what one journal may hold.
inline constexpr uint64_t kMaxCopies = 4'194'304;
inline constexpr uint64_t kMaxNames = 1'048'576;

// One logged copy of a file-system block.
struct Copy {
  uint64_t journal_block = 0;
  uint32_t sequence = 0;
  bool escaped = false;
  bool operator==(const Copy&) const = default;
};

// A directory entry found in a logged directory block.
struct NameRec {
  std::string name;
  uint64_t dir_block = 0;
  uint32_t sequence = 0;
  uint32_t inode = 0;
  bool live = false;  // on the record chain (false: found in slack)
  uint8_t file_type = 0;
  bool operator==(const NameRec&) const = default;
};

// A parsed descriptor tag.
struct Tag {
  uint64_t block = 0;
  uint32_t flags = 0;
  uint32_t checksum = 0;
};

// A directory entry as the harvest sees it.
struct DirName {
  std::string name;
  uint32_t inode = 0;
  bool live = false;
  uint8_t file_type = 0;
};

// The directory entries of one block that parses as an ext directory block
// (live records and intact ones in their slack, in block order); empty when
// the block is not one or has no live entry.
std::vector<DirName> harvest(Bytes block, uint32_t inode_count);

// One record of an ext directory block: on the record chain, or an intact
// record found in the slack of one (a deletion merged it away).
struct DirRecord {
  uint32_t inode = 0;
  Bytes name;
  uint8_t file_type = 0;
  bool on_chain = false;
};
using DirVisit = std::function<void(const DirRecord&)>;

// How a directory block is accepted. Listing: the chain is followed until a
// record length leaves the block, and a chain record whose length is too
// short for its name is passed over. Harvest: every record must be whole
// (aligned length, a used record's inode within the volume, a name of known
// type with no NUL or slash) or the whole block is no directory block, and
// so is one with no used record.
enum class DirRules { Listing, Harvest };

// The ext record length that a name of `len` bytes needs.
constexpr uint32_t dir_record_min(uint32_t len) { return (len + 11) & ~3u; }
// True when a name holds no NUL and no slash.
bool clean_name(Bytes name);

// Visits the records of one directory block in block order, each chain
// record before the slack records it holds; under the harvest rules the
// records of chain entries with inode 0 are passed over. False when the
// harvest rules reject the block (records already visited are then to be
// dropped).
bool walk_dir_block(Bytes block, uint32_t inode_count, DirRules rules, const DirVisit& visit);

// A little-endian u32 at a bounds-checked position.
uint32_t le32(Bytes b, size_t pos);

// The transaction being assembled during the walk.
struct Open {
  struct Logged {
    uint64_t fs_block;
    uint64_t journal_block;
    bool escaped;
  };
  std::vector<Logged> copies;
  std::vector<uint64_t> revokes;
  std::vector<NameRec> names;
  std::deque<Tag> pending_tags;
  uint64_t start_step = 0;
  uint32_t sequence = 0;
};

class Journal {
 public:
  // Reads the superblock, settles the log bounds and the checksum seed, and
  // walks the log. `length` is the journal's length in blocks.
  // A journal that cannot be used fails with invalid data; a walk that
  // `progress` stops fails with the interrupted kind.
  static Result<Journal> open(const ReadFn& read, uint32_t block_size, uint64_t length, uint32_t inode_count,
                              const Progress& progress);

  // The log walk; fails only when `progress` stops it (interrupted,
  // "cancelled").
  Result<void> scan(const ReadFn& read, uint32_t inode_count, const Progress& progress);

  // The copies of a file-system block, newest first.
  const std::vector<Copy>& copies(uint64_t block) const;
  // The bytes of one copy with an escaped magic restored.
  std::optional<std::vector<uint8_t>> read_copy(const Copy& c, const ReadFn& read) const;
  // The preferred name record of an inode.
  const NameRec* best_name(uint32_t inode) const;

  std::optional<std::vector<Tag>> tags(Bytes block) const;
  std::optional<std::vector<uint64_t>> revokes(Bytes block) const;
  bool block_csum_ok(Bytes block, size_t off) const;

  // How much newer sequence `s` is than the superblock's (wrap-safe).
  int32_t age_key(uint32_t s) const { return static_cast<int32_t>(s - sequence); }
  bool has(uint32_t feature) const { return (incompat & feature) != 0; }
  bool csum() const { return has(kCsumV2) || has(kCsumV3); }
  size_t tag_size() const;

  uint64_t block_size = 0;
  uint64_t first = 0;
  uint64_t end = 0;
  uint32_t sequence = 0;
  uint32_t incompat = 0;
  uint32_t csum_seed = 0;
  std::unordered_map<uint64_t, std::vector<Copy>> by_fs_block;  // the copies, newest first
  std::vector<NameRec> names;
  std::unordered_map<uint32_t, std::vector<uint32_t>> by_inode;
  std::unordered_map<uint64_t, std::vector<uint32_t>> by_block;

 private:
  struct Walk;
  bool data_csum_ok(const Tag& t, uint32_t seq, Bytes block) const;
  void commit(Open& tx, uint64_t& committed);
  void order_copies();
};

}  // namespace quorlin::fs::jbd2
