#include "platform/disk.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include "quorlin/arith.hpp"

namespace quorlin::platform {

Result<uint32_t> disk_block_size(int fd) {
  int ssz = 0;
  if (::ioctl(fd, BLKSSZGET, &ssz) != 0) return fail(last_os_error());
  return static_cast<uint32_t>(ssz);
}

Result<uint64_t> disk_block_count(int fd) {
  uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return fail(last_os_error());
  // The count is in logical blocks; a failed block-size query counts in
  // 512-byte units, as the size query itself does.
  auto bs = disk_block_size(fd);
  uint32_t unit = bs && *bs >= 512 ? *bs : 512;
  return bytes / unit;
}

Result<uint32_t> disk_physical_block_size(int fd) {
  unsigned int psz = 0;
  if (::ioctl(fd, BLKPBSZGET, &psz) != 0) return fail(last_os_error());
  return static_cast<uint32_t>(psz);
}

Result<bool> disk_is_writable(int fd) {
  int ro = 0;
  if (::ioctl(fd, BLKROGET, &ro) != 0) return fail(last_os_error());
  return ro == 0;
}

Result<std::pair<uint64_t, uint32_t>> disk_size(int fd) {
  auto count = disk_block_count(fd);
  if (!count) return fail(count.error());
  auto bs = disk_block_size(fd);
  uint32_t block = 512;
  if (bs && *bs >= 512 && arith::is_pow2(*bs)) block = *bs;
  return std::pair<uint64_t, uint32_t>{arith::sat_mul<uint64_t>(*count, block), block};
}

}  // namespace quorlin::platform
