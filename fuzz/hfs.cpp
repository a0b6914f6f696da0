// Fuzz harness for the HFS reader: recognise, open, list the root and its
// first folders, read the first files, their resource forks and
// attributes, find deleted records, read the special files and the free
// space, and rebuild the catalog from its nodes.
#include <cstdint>
#include <vector>

#include "fuzz/volume.hpp"
#include "quorlin/fs/hfs.hpp"
#include "quorlin/fs/hfs/internal.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  namespace hfs = quorlin::fs::hfs;
  (void)hfs::reconstruct_tree(*dev, 0, 4096, size, 516);
  (void)hfs::reconstruct_tree(*dev, 0, 512, size, 37);
  if (!hfs::recognize(*dev)) return 0;
  auto fs = hfs::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  (void)v.usage();
  (void)v.free_extents();
  fuzz::walk_root(v, {.files = 8, .folders = 4, .offsets = {0, 65536}, .streams = true});
  fuzz::read_lost(v);
  std::vector<uint8_t> buf(65536);
  for (const auto& m : v.metafiles()) (void)v.read(m, 0, buf);
  return 0;
}
