#include "quorlin/arith.hpp"
#include "quorlin/device/macos.hpp"
#include "platform/disk.hpp"

namespace quorlin::device::macos {

Result<std::pair<uint64_t, uint32_t>> blkdev_size(int fd) {
  auto count = platform::disk_block_count(fd);
  if (!count) return fail(count.error());
  auto bs = platform::disk_block_size(fd);
  uint32_t block = 512;
  if (bs && *bs >= 512 && arith::is_pow2(*bs)) block = *bs;
  return std::pair<uint64_t, uint32_t>{arith::sat_mul<uint64_t>(*count, block), block};
}

}  // namespace quorlin::device::macos
