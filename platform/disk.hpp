// Raw-disk queries of the platform, in the shape the engine asks them:
// a block count, a logical and a physical block size, and whether the
// device can be written. On Linux they come from the block-device ioctls.
#pragma once

#include <cstdint>
#include <utility>

#include "quorlin/error.hpp"

namespace quorlin::platform {

// Number of logical blocks of an open block device.
Result<uint64_t> disk_block_count(int fd);
// Logical block size in bytes.
Result<uint32_t> disk_block_size(int fd);
// Physical block size in bytes.
Result<uint32_t> disk_physical_block_size(int fd);
// (size in bytes, block size) of an open block device. The block size is
// the device's answer when that is a power of two of at least 512, else
// 512; the size saturates rather than wraps.
Result<std::pair<uint64_t, uint32_t>> disk_size(int fd);
// True when the device accepts writes (the engine never writes; this is
// only reported).
Result<bool> disk_is_writable(int fd);

}  // namespace quorlin::platform
