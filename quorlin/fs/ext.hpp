// The ext2/ext3/ext4 reader's face: recognition and opening. The
// superblock and the other on-disk structures are in
// quorlin/fs/ext/format.hpp.
#pragma once

#include <memory>
#include <optional>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::ext {

// Whether the device holds an ext2/ext3/ext4 volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::ext
