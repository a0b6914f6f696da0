// Directory entries under the agent's root as they travel to the host.
#pragma once

#include <cstdint>
#include <string>

#include "quorlin/net/agent.hpp"

namespace quorlin::net::vfs {

struct VfsEntry {
  std::string name;
  uint64_t size = 0;
  uint64_t modified = 0;  // seconds since 1970; 0 when unknown or earlier
  bool directory = false;
  bool symlink = false;
};

// str name, u8 flags (bit 0 directory, bit 1 symbolic link), u64 size,
// u64 modified.
void put_entry(agent::W& w, const VfsEntry& e);

}  // namespace quorlin::net::vfs
