// exFAT on-disk structures: the boot sector, directory entry sets and
// timestamps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/exfat.hpp"

namespace quorlin::fs::exfat {

// The parsed boot sector, sector values turned into bytes.
struct Sb {
  std::string label;
  uint64_t fat_offset = 0;
  uint64_t fat_length = 0;
  uint64_t heap_offset = 0;
  uint64_t volume_size = 0;
  uint32_t sector_size = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t fat_count = 0;
  uint32_t active_fat = 0;
  uint32_t cluster_count = 0;
  uint32_t root_cluster = 0;
  uint32_t serial = 0;

  static std::optional<Sb> parse(std::span<const uint8_t> sector);
  props::PropGroup props() const;
  uint64_t cluster_size() const { return uint64_t(sector_size) * sectors_per_cluster; }
};

// One file entry set.
struct EntrySet {
  std::string name;
  std::optional<Time> created;
  std::optional<Time> modified;
  std::optional<Time> accessed;
  size_t index = 0;  // position of the file entry, in 32-byte entries
  uint64_t size = 0;
  uint32_t first_cluster = 0;
  uint16_t attributes = 0;
  bool deleted = false;
  bool contiguous = false;
};

struct DirScan {
  std::optional<std::pair<uint32_t, uint64_t>> bitmap;  // first cluster, length
  std::optional<std::string> label;
  std::vector<EntrySet> sets;
};

DirScan scan_dir(std::span<const uint8_t> dir);
std::optional<EntrySet> parse_set(std::span<const uint8_t> dir, size_t index);
// A timestamp (DOS date high, DOS time low) with its 10 ms increment and
// UTC-offset byte.
std::optional<Time> exfat_time(uint32_t stamp, uint8_t increment, uint8_t utc_offset);

inline constexpr FileId kLostBit = FileId(1) << 62;

}  // namespace quorlin::fs::exfat
