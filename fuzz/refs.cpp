// Fuzz harness for the ReFS reader: recognise, open, list the root and its
// folders, read the first files and their streams, the orphan folders and
// metadata regions, and the usage and free space from the allocators.
#include <cstdint>
#include <vector>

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
  std::vector<uint8_t> buf(65536);
  auto list = v.list(v.root());
  if (list) {
    int files = 0, dirs = 0;
    for (const auto& e : *list) {
      if (e.is_dir) {
        if (++dirs <= 4) (void)v.list(e.id);
        continue;
      }
      (void)v.read(e, 0, buf);
      for (const auto& s : e.streams) (void)v.read_stream(e, s.first, 0, buf);
      if (++files == 16) break;
    }
  }
  for (const auto& o : v.orphans({})) (void)v.list(o.id);
  int regions = 0;
  for (const auto& m : v.metafiles())
    if (!m.is_dir && ++regions <= 8) (void)v.read(m, 0, buf);
  (void)v.free_extents();
  return 0;
}
