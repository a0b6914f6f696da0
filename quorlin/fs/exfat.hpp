// The exFAT reader's face: recognition, opening, and the decoder of stray
// directory clusters that the rebuild calls by name. The on-disk structures
// are in quorlin/fs/exfat/format.hpp.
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

// Whether the device holds an exFAT volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

// A stray run of exFAT directory sectors: whether it holds an allocation
// bitmap entry (a root directory), and each entry set as (entry, first
// cluster, contiguous) with id = the set's slot number.
struct LooseDir {
  bool has_bitmap = false;
  std::vector<std::tuple<FileEntry, uint32_t, bool>> entries;
};
LooseDir loose_dir(std::span<const uint8_t> bytes);

}  // namespace quorlin::fs::exfat
