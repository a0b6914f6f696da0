// Size queries of open raw devices.
#pragma once

#include <cstdint>
#include <utility>

#include "quorlin/error.hpp"

namespace quorlin::device::macos {

// (size in bytes, block size) of an open raw device. The block size is the
// device's answer when that is a power of two of at least 512, else 512.
Result<std::pair<uint64_t, uint32_t>> blkdev_size(int fd);

}  // namespace quorlin::device::macos
