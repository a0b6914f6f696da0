// The UFS1/UFS2 (FFS) reader, both byte orders, with soft-updates journal
// mining.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::ufs {

// The superblock bytes as found, and their byte order.
struct RawSb {
  std::vector<uint8_t> bytes;  // always 1,376 bytes
  bool big_endian = false;
  uint64_t offset = 0;  // byte offset where it was found
};

// Searches the superblock places (8192, 65536, 262144, 0) for a UFS1 or
// UFS2 superblock in either byte order; never fails.
std::optional<std::pair<Recognized, RawSb>> find_sb(const io::BlockIo& device);

// find_sb without the superblock copy: the recogniser of the dispatch.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::ufs
