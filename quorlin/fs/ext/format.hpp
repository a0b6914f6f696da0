// ext2/ext3/ext4 on-disk structures: the superblock as the reader uses it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorlin/fs/ext.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::ext {

// The primary superblock as this reader uses it.
struct Sb {
  std::string label;
  std::string last_mount_point;
  uint64_t group_count = 0;
  uint64_t block_count = 0;
  uint64_t free_block_count = 0;
  Uuid uuid;
  uint32_t backup_bgs[2] = {0, 0};
  uint32_t inode_count = 0;
  uint32_t first_data_block = 0;
  uint32_t block_size = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t mount_time = 0;
  uint32_t write_time = 0;
  uint32_t check_time = 0;
  uint32_t creator_os = 0;
  uint32_t rev_level = 0;
  uint32_t compat = 0;
  uint32_t incompat = 0;
  uint32_t ro_compat = 0;
  uint32_t first_inode = 11;
  uint32_t first_meta_bg = 0;
  uint32_t journal_inode = 0;
  uint32_t csum_seed = 0;
  uint16_t minor_rev = 0;
  uint16_t inode_size = 128;
  uint16_t desc_size = 32;
  uint16_t reserved_gdt_blocks = 0;
  // Blocks per allocation unit: 1, or with bigalloc 2^(cluster log − block log).
  uint32_t cluster_ratio = 1;

  // One group, "Ext2/Ext3/Ext4 Information".
  std::vector<props::PropGroup> props() const;
  // The names of the set feature bits, compatible ones first.
  std::vector<std::string> features() const;
  // Ext4, Ext3 or Ext2 by the features in use.
  FsKind kind() const;
  // block size × block count, saturated.
  uint64_t volume_bytes() const;
  // Whether group g holds a superblock backup.
  bool has_super(uint64_t g) const;
};

// Reads and checks the primary superblock at byte 1024.
std::optional<Sb> read_sb(const io::BlockIo& device);

// A superblock time in local time, "%Y-%m-%d %H:%M:%S"; empty for 0.
std::string time_str(uint32_t secs);

}  // namespace quorlin::fs::ext
