// Fuzz harness for the UFS reader: recognise, open, list the root, read the
// first files and their attributes, mine the journal and search for lost
// files, and read the free-space maps.
#include <cstdint>
#include <vector>

#include "fuzz/volume.hpp"
#include "quorlin/fs/ufs.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!quorlin::fs::ufs::recognize(*dev)) return 0;
  auto fs = quorlin::fs::ufs::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  (void)v.usage();
  fuzz::walk_root(v, {});
  fuzz::read_lost(v);
  (void)v.free_extents();
  return 0;
}
