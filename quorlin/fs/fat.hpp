// The FAT12/16/32 reader's face: recognition, opening, and the decoder of
// stray directory sectors that the rebuild calls by name. The on-disk
// structures and what the exFAT reader shares (the FAT chunk cache, DOS
// times, the directory decoder, the lost-folder search) are in
// quorlin/fs/fat/format.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::fat {

// Whether the device holds a FAT12/16/32 volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

// A stray run of FAT directory sectors: the entries with their first
// clusters (extents left empty, id = slot number, parent 0), and the run's
// volume label.
struct LooseDir {
  std::vector<std::pair<FileEntry, uint32_t>> entries;
  std::optional<std::string> label;
};
LooseDir loose_dir(std::span<const uint8_t> bytes);

}  // namespace quorlin::fs::fat
