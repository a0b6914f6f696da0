// The XFS reader: version 4 and 5 volumes, extent-list and B+tree files,
// every directory form, extended attributes, free space and deleted files.
#pragma once

#include <memory>
#include <optional>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::xfs {

// The primary superblock at byte 0, checked (CRC-32C on version 5); never
// fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::xfs
