#include "quorlin/net/vfs.hpp"

namespace quorlin::net::vfs {

void put_entry(agent::W& w, const VfsEntry& e) {
  uint8_t flags = 0;
  if (e.directory) flags |= 1;
  if (e.symlink) flags |= 2;
  w.str(e.name).u8(flags).u64(e.size).u64(e.modified);
}

}  // namespace quorlin::net::vfs
