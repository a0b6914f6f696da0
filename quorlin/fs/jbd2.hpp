// The jbd2 journal of ext3/ext4, mined for the copies of blocks it logged
// and the directory entries those copies hold. Never replayed, never
// written: the log is walked once and only block numbers are kept.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::jbd2 {

struct Open;
struct Tag;

using Bytes = std::span<const uint8_t>;

// Reads `count` consecutive journal blocks from journal block `first`:
// exactly count × block size bytes, or nothing.
using ReadFn = std::function<std::optional<std::vector<uint8_t>>(uint64_t first, uint64_t count)>;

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

// True when a name holds no NUL and no slash.
bool clean_name(Bytes name);

// Visits the records of one directory block in block order, each chain
// record before the slack records it holds; under the harvest rules the
// records of chain entries with inode 0 are passed over. False when the
// harvest rules reject the block (records already visited are then to be
// dropped).
bool walk_dir_block(Bytes block, uint32_t inode_count, DirRules rules, const DirVisit& visit);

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
  bool csum() const;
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
