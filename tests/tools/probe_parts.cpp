// Partition-map and disk commands: parts and disks.
#include "quorlin/device/device.hpp"
#include "quorlin/partition.hpp"
#include "tests/tools/probe.hpp"

namespace probe {
namespace {

json partition_json(const quorlin::partition::PartitionInfo& p) {
  return json{{"number", p.number},
              {"name", p.name},
              {"type", p.type},
              {"start", p.offset},
              {"size", p.size},
              {"active", p.active},
              {"container", p.container},
              {"scheme", static_cast<int>(p.scheme)},
              {"props", props_json(p.props)}};
}

int parts(const Args& a) {
  auto dev = open_device(a);
  auto layout = quorlin::partition::parse(*dev);
  json list = json::array();
  for (const auto& p : layout.partitions) list.push_back(partition_json(p));
  return print(json{{"scheme", layout.scheme ? json(std::string(quorlin::partition::scheme_name(*layout.scheme)))
                                             : json(nullptr)},
                    {"partitions", list},
                    {"props", props_json(layout.groups)},
                    {"warnings", layout.warnings}});
}

int disks(const Args&) {
  json list = json::array();
  for (const auto& d : quorlin::device::enumerate()) {
    json mounts = json::array();
    for (const auto& [source, point] : d.mounts) mounts.push_back({{"source", source}, {"mount_point", point}});
    list.push_back(json{{"path", d.path},
                        {"name", d.name},
                        {"display_name", d.display_name()},
                        {"vendor", d.vendor},
                        {"product", d.product},
                        {"serial", d.serial},
                        {"firmware", d.firmware},
                        {"size", d.size},
                        {"logical_sector_size", d.logical_sector_size},
                        {"physical_sector_size", d.physical_sector_size},
                        {"removable", d.removable},
                        {"read_only", d.read_only},
                        {"bus", d.bus},
                        {"mounts", mounts},
                        {"props", props_json(d.props())}});
  }
  return print(list);
}

PROBE_COMMAND("parts", {"PATH: the partition map", {}, parts});
PROBE_COMMAND("disks", {": the machine's whole disks", {}, disks});

}  // namespace
}  // namespace probe
