// Fuzz harness for the ReFS reader: recognise, open, list the root and its
// folders, read the first files and their streams, the orphan folders and
// metadata regions, and the usage and free space from the allocators.
#include <cstdint>
#include <vector>

#include "fuzz/volume.hpp"
#include "quorlin/fs/refs.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!quorlin::fs::refs::recognize(*dev)) return 0;
  auto fs = quorlin::fs::refs::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  (void)v.usage();
  fuzz::walk_root(v, {.files = 16, .folders = 4, .streams = true, .xattrs = false});
  std::vector<uint8_t> buf(65536);
  for (const auto& o : v.orphans({})) (void)v.list(o.id);
  int regions = 0;
  for (const auto& m : v.metafiles())
    if (!m.is_dir && ++regions <= 8) (void)v.read(m, 0, buf);
  (void)v.free_extents();
  return 0;
}
