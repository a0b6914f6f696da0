// The ReFS reader, both on-disk generations: 1.x (16 KiB metadata blocks)
// and 3.x (cluster-addressed pages behind container tables). It opens the
// volume from its first accepted checkpoint, walks the B+ trees of folders
// and files (deleted rows included), reads files and named streams, lists
// the metadata regions, and reports usage and free space from the
// allocator tables.
#pragma once

#include <memory>
#include <optional>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::refs {

// Whether the device starts with a ReFS boot sector; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::refs
