// The machine's disks for the drive table.
#include "quorlin/net/server.hpp"

namespace quorlin::net::server {

std::vector<DiskEntry> machine_disks() { return {}; }

}  // namespace quorlin::net::server
