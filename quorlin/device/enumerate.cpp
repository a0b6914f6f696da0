// Listing the machine's whole disks: the names, order and property rows are
// ours; what the kernel is asked is in platform/.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/disk.hpp"
#include "platform/mounts.hpp"
#include "platform/sysfs.hpp"
#include "quorlin/device/device.hpp"
#include "quorlin/device/macos.hpp"
#include "quorlin/log.hpp"
#include "quorlin/util.hpp"

namespace quorlin::device {

namespace {

constexpr std::string_view kBusNames[] = {"Unknown", "IDE/ATA", "SCSI",    "USB",            "SATA",
                                          "SAS",     "NVMe",    "Fibre",   "RAID",           "Virtual",
                                          "Removable Disk",     "Optical", "Floppy",         "MMC/SD"};

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

std::string device_type(const DeviceInfo& d) {
  if (d.bus == 9) return "Virtual Drive";
  if (d.bus == 11) return "CD/DVD Drive";
  return d.removable ? "Removable Disk" : "Physical Drive";
}

std::string mount_text(const DeviceInfo& d) {
  std::string out;
  for (const auto& [source, point] : d.mounts) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} -> {}", source, point);
  }
  return out;
}

std::string as_text(const std::string& raw) {
  return util::utf8_str(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string_view bus_name(uint8_t bus) { return bus < std::size(kBusNames) ? kBusNames[bus] : "Unknown"; }

std::string DeviceInfo::display_name() const {
  std::string n = trim(vendor + " " + product);
  return n.empty() ? path : n;
}

std::vector<props::PropGroup> DeviceInfo::props() const {
  const uint64_t q = logical_sector_size ? logical_sector_size : 1;
  return {
      props::PropGroup("Drive Info")
          .row("Device Type", device_type(*this))
          .row("Bus Type", bus_name(bus))
          .row("Vendor", vendor)
          .row("Product", product)
          .row("Firmware", firmware)
          .row("Serial Number", serial)
          .row("Size", fmt::format("{} ({} bytes)", util::human_size(size), size))
          .row("Logical Sector Size", logical_sector_size)
          .row("Physical Sector Size", physical_sector_size)
          .row("Read-only", read_only ? "Yes" : "No")
          .row("Mount Points", mount_text(*this)),
      props::PropGroup("Physical Drive Geometry")
          .row("Cylinders", size / q / 16065)
          .row("Tracks Per Cylinder", 255)
          .row("Sectors Per Track", 63)
          .row("Sector Size", q),
  };
}

std::vector<DeviceInfo> enumerate() { return macos::enumerate(); }

namespace macos {

bool belongs(std::string_view source, std::string_view name) {
  const std::string node = platform::disk_node(name);
  if (name.empty() || source.substr(0, node.size()) != node) return false;
  std::string_view rest = source.substr(node.size());
  if (rest.empty()) return true;
  const bool digit_end = name.back() >= '0' && name.back() <= '9';
  if (digit_end) {
    if (rest.front() != 'p') return false;
    rest.remove_prefix(1);
  }
  return all_digits(rest);
}

bool disk_less(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros aside, the longer run of digits is the larger number.
      std::string_view x = a.substr(i, ie - i), y = b.substr(j, je - j);
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

MountTable mounts() {
  MountTable out;
  for (const auto& [source, point] : platform::mount_table()) {
    std::string s = as_text(source);
    if (s.rfind("/dev/", 0) == 0) out.emplace_back(std::move(s), as_text(point));
  }
  return out;
}

std::optional<DeviceInfo> probe(std::string_view name, const MountTable& table) {
  const std::string node = platform::disk_node(name);
  // A disk left out is named with the reason, so that a user who misses
  // one (most often for want of rights) learns why.
  auto fd = platform::open_disk(node);
  if (!fd) {
    log::warn("quorlin::device", "{}: left out of the drive list: {}", node, fd.error().message);
    return std::nullopt;
  }
  auto sized = blkdev_size(*fd);
  if (!sized || sized->first == 0) {
    log::info("quorlin::device", "{}: left out of the drive list: {}", node,
              sized ? "no medium (size 0)" : sized.error().message);
    platform::close_disk(*fd);
    return std::nullopt;
  }
  DeviceInfo d;
  d.path = node;
  d.name = std::string(name);
  d.size = sized->first;
  d.logical_sector_size = sized->second;
  auto physical = platform::disk_physical_block_size(*fd);
  d.physical_sector_size = physical && *physical >= d.logical_sector_size ? *physical : d.logical_sector_size;
  auto writable = platform::disk_is_writable(*fd);
  d.read_only = writable && !*writable;
  platform::close_disk(*fd);

  const auto id = platform::disk_identity(name);
  d.vendor = id.vendor;
  d.product = id.model;
  d.serial = id.serial;
  d.firmware = id.firmware;
  d.removable = id.removable;
  // A source given through a link (a device-mapper name, a by-uuid path)
  // belongs to the disk its node is.
  for (const auto& m : table)
    if (belongs(m.first, name) || belongs(platform::resolve_node(m.first), name)) d.mounts.push_back(m);
  return d;
}

std::vector<DeviceInfo> enumerate() {
  const MountTable table = mounts();
  std::vector<DeviceInfo> out;
  for (const auto& name : platform::whole_disks())
    if (auto d = probe(as_text(name), table)) out.push_back(std::move(*d));
  std::stable_sort(out.begin(), out.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return disk_less(a.name, b.name); });
  return out;
}

}  // namespace macos

}  // namespace quorlin::device
