#include "quorlin/device/macos.hpp"
#include "platform/disk.hpp"

namespace quorlin::device::macos {

Result<std::pair<uint64_t, uint32_t>> blkdev_size(int fd) { return platform::disk_size(fd); }

}  // namespace quorlin::device::macos
