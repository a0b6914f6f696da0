// The machine's disks for the drive table.
#include "quorlin/device/macos.hpp"
#include "quorlin/net/server.hpp"
#include "quorlin/util.hpp"

namespace quorlin::net::server {

std::vector<DiskEntry> machine_disks() {
  std::vector<DiskEntry> out;
  for (const auto& d : device::macos::enumerate()) {
    DiskEntry e;
    e.name = d.display_name() + " " + util::human_size(d.size);
    e.description = std::string(device::bus_name(d.bus));
    e.groups = d.props();
    e.path = d.path;
    e.size = d.size;
    e.sector_size = d.logical_sector_size ? d.logical_sector_size : 512;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quorlin::net::server
