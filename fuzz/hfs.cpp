// Fuzz harness for the HFS reader: recognise, open, list the root and its
// first folders, read the first files, their resource forks and
// attributes, find deleted records, read the special files and the free
// space, and rebuild the catalog from its nodes.
#include <cstdint>
#include <vector>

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
      (void)v.read(e, 65536, buf);
      (void)v.read_stream(e, "rsrc", 0, buf);
      (void)v.xattrs(e);
      if (++files == 8) break;
    }
  }
  int budget = 4096;
  auto lost = v.orphans([&](uint64_t, uint64_t) { return --budget > 0; });
  for (size_t k = 0; k < lost.size() && k < 8; ++k) (void)v.read(lost[k], 0, buf);
  for (const auto& m : v.metafiles()) (void)v.read(m, 0, buf);
  return 0;
}
