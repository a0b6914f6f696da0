// Fuzz harness for the XFS reader: recognise, open, list the root, read the
// first files and their attributes, search for deleted files and read the
// free-space trees and the log.
#include <cstdint>
#include <vector>

#include "quorlin/fs/xfs.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!quorlin::fs::xfs::recognize(*dev)) return 0;
  auto fs = quorlin::fs::xfs::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  (void)v.usage();
  auto list = v.list(v.root());
  std::vector<uint8_t> buf(65536);
  if (list) {
    int files = 0;
    for (const auto& e : *list) {
      (void)v.xattrs(e);
      if (e.is_dir) {
        (void)v.list(e.id);
        continue;
      }
      (void)v.read(e, 0, buf);
      if (++files == 8) break;
    }
  }
  int budget = 4096;
  auto lost = v.orphans([&](uint64_t, uint64_t) { return --budget > 0; });
  for (size_t k = 0; k < lost.size() && k < 8; ++k) (void)v.read(lost[k], 0, buf);
  (void)v.free_extents();
  return 0;
}
