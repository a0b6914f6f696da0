// The Btrfs reader: one device of a volume at a time, its subvolumes and
// snapshots, compressed and inline files, and files that only older tree
// roots or stale leaves still describe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::btrfs {

// Where a tree's root node lies and what its header must say.
struct Root {
  uint64_t addr = 0;  // logical address
  uint64_t generation = 0;
  uint8_t level = 0;
  bool operator==(const Root&) const = default;
};

// Checksum types of the superblock's csum_type field.
inline constexpr uint16_t kCsumCrc32c = 0;
inline constexpr uint16_t kCsumXxhash = 1;
inline constexpr uint16_t kCsumSha256 = 2;
inline constexpr uint16_t kCsumBlake2 = 3;

// One parsed superblock copy.
struct Sb {
  std::string label;
  std::vector<uint8_t> sys_chunks;
  std::vector<Root> backup_roots;
  uint64_t copy_offset = 0;
  std::array<uint8_t, 16> fsid{};
  std::array<uint8_t, 16> owner_id{};  // what tree-node headers carry
  uint64_t generation = 0;
  Root root;
  Root chunk_root;
  uint64_t total_bytes = 0;
  uint64_t bytes_used = 0;
  uint64_t num_devices = 0;
  uint64_t ro_flags = 0;
  uint64_t incompat = 0;
  uint64_t devid = 0;
  uint64_t dev_size = 0;
  std::array<uint8_t, 16> dev_uuid{};
  uint32_t sector_size = 0;
  uint32_t node_size = 0;
  uint16_t csum_type = 0;

  // A copy of 4096 bytes read at `offset`; none when any check fails.
  static std::optional<Sb> parse(std::span<const uint8_t> b, uint64_t offset);
  // The "Btrfs Information" group.
  props::PropGroup props() const;
  // dev_item.total_bytes, or total_bytes when that is 0.
  uint64_t volume_size() const { return dev_size ? dev_size : total_bytes; }
};

// The primary copy when it is valid, else the newest valid mirror.
std::optional<Sb> read_sb(const io::BlockIo& device);

// Whether a superblock or tree node passes its checksum (bytes 32 to the
// end against the first bytes). Unknown types pass unchecked.
bool csum_ok(uint16_t type, std::span<const uint8_t> block);

// Whether the device holds a Btrfs volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::btrfs
