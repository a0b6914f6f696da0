// The machine's whole disks, as the host is offered them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin/props.hpp"

namespace quorlin::device {

// Bus types 0 to 13: "Unknown", "IDE/ATA", "SCSI", "USB", "SATA", "SAS",
// "NVMe", "Fibre", "RAID", "Virtual", "Removable Disk", "Optical",
// "Floppy", "MMC/SD"; "Unknown" for anything else.
std::string_view bus_name(uint8_t bus);

struct DeviceInfo {
  std::string path;  // the node that is opened to read the disk
  std::string name;  // the node's name
  std::string product;
  std::string vendor;
  std::string serial;
  std::string firmware;
  std::vector<std::pair<std::string, std::string>> mounts;  // (source, mount point)
  uint64_t size = 0;
  uint32_t logical_sector_size = 0;
  uint32_t physical_sector_size = 0;
  bool removable = false;
  bool read_only = false;
  uint8_t bus = 0;

  // "vendor product", trimmed; the path when that is empty.
  std::string display_name() const;
  // "Drive Info" and "Physical Drive Geometry".
  std::vector<props::PropGroup> props() const;
};

// Every whole disk of the machine (see device::macos::enumerate).
std::vector<DeviceInfo> enumerate();

}  // namespace quorlin::device
