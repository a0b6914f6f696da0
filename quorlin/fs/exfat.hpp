// The exFAT reader, and its decoder of stray directory clusters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::exfat {

// Whether the device holds a exFAT volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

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

// A stray run of exFAT directory sectors: whether it holds an allocation
// bitmap entry (a root directory), and each entry set as (entry, first
// cluster, contiguous) with id = the set's slot number.
struct LooseDir {
  bool has_bitmap = false;
  std::vector<std::tuple<FileEntry, uint32_t, bool>> entries;
};
LooseDir loose_dir(std::span<const uint8_t> bytes);

inline constexpr FileId kLostBit = FileId(1) << 62;

}  // namespace quorlin::fs::exfat
