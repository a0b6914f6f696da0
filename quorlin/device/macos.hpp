// Raw-disk services: size queries of open devices and the listing of the
// machine's whole disks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin/device/device.hpp"
#include "quorlin/error.hpp"

namespace quorlin::device::macos {

using MountTable = std::vector<std::pair<std::string, std::string>>;

// (size in bytes, block size) of an open raw device. The block size is the
// device's answer when that is a power of two of at least 512, else 512.
Result<std::pair<uint64_t, uint32_t>> blkdev_size(int fd);

// The whole disks, sized through their nodes (opened read-only and closed
// again), each with the mounts that live on it, in disk order. Never fails:
// a disk that cannot be opened or sized, or of size 0, is left out.
std::vector<DeviceInfo> enumerate();

// The mounted file systems whose source is a device node ("/dev/...").
MountTable mounts();

// One disk by node name, or nothing when its node cannot be opened or sized.
std::optional<DeviceInfo> probe(std::string_view name, const MountTable& table);

// Whether a mount source is the disk itself or one of its partitions: the
// disk's node followed by nothing, or by the partition number, with a "p"
// before it when the disk's name ends in a digit (sda1, nvme0n1p1, loop0p1,
// mmcblk0p2); sda therefore does not take the mounts of sdaa1 or sda1x.
// (probe also matches the source with its links followed.)
bool belongs(std::string_view source, std::string_view name);

// The order disks are listed in: names compared with their runs of digits
// read as numbers (loop2 before loop10, sda before sdb).
bool disk_less(std::string_view a, std::string_view b);

}  // namespace quorlin::device::macos
