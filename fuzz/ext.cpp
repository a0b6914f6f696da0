// Fuzz harness for the ext reader: recognise, open, list the root, read the
// first files, walk the journal and the lost files.
#include <cstdint>
#include <vector>

#include "fuzz/volume.hpp"
#include "quorlin/fs/ext.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!quorlin::fs::ext::recognize(*dev)) return 0;
  auto fs = quorlin::fs::ext::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  fuzz::walk_root(v, {});
  // orphans loads the journal and walks the log.
  fuzz::read_lost(v);
  (void)v.list(v.root());
  (void)v.metafiles();
  (void)v.free_extents();
  return 0;
}
