// The jbd2 journal's on-disk layout: superblock feature bits, descriptor
// tags, the caps on one log, and the transaction being assembled while the
// log is walked. Used inside the journal reader and its tests only.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/jbd2.hpp"

namespace quorlin::fs::jbd2 {

// The magic of the journal superblock and of every log block header.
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

// The ext record length that a name of `len` bytes needs.
constexpr uint32_t dir_record_min(uint32_t len) { return (len + 11) & ~3u; }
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

}  // namespace quorlin::fs::jbd2
