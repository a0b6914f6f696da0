// Which file system a device holds, and opening it with its reader.
#pragma once

#include <memory>
#include <optional>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs {

inline constexpr const char* kNoFileSystem =
    "The selected disk does not contain any supported file systems or the file system is corrupted.";

// The first family (in a fixed order) whose recogniser accepts the device.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Recognises the volume and opens it with the matching reader.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs
