// The machine's whole disks as the kernel lists them under /sys/block, and
// what sysfs tells about each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorlin/error.hpp"

namespace quorlin::platform {

// Names of whole disks ("sda", "nvme0n1", "loop3"), in listing order.
// Partitions, RAM disks, devices of size 0 and loop devices without a
// backing file are left out. An unreadable folder gives an empty list.
std::vector<std::string> whole_disks(const std::string& sys_block = "/sys/block");

// Identity texts and the removable flag; what sysfs does not have stays
// empty (numeric bus ids such as a virtio "0x1af4" vendor are not names and
// are left out).
struct DiskIdentity {
  std::string vendor;
  std::string model;
  std::string serial;
  std::string firmware;
  bool removable = false;
};
DiskIdentity disk_identity(std::string_view name, const std::string& sys_block = "/sys/block");

// The device node of a disk name: "/dev/sda".
std::string disk_node(std::string_view name);

// The node a device path finally names, links followed ("/dev/mapper/root"
// gives "/dev/dm-0", "/dev/disk/by-uuid/..." gives "/dev/sda1"); the path
// itself when it cannot be resolved.
std::string resolve_node(const std::string& path);

// Opens a disk node read-only (never for writing); the descriptor must be
// given to close_disk.
Result<int> open_disk(const std::string& node);
void close_disk(int fd);

}  // namespace quorlin::platform
