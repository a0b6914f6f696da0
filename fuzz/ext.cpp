// Fuzz harness for the ext reader: recognise, open, list the root, read the
// first files, walk the journal and the lost files.
#include <cstdint>
#include <vector>

#include "quorlin/fs/ext.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!quorlin::fs::ext::recognize(*dev)) return 0;
  auto fs = quorlin::fs::ext::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  auto list = v.list(v.root());
  std::vector<uint8_t> buf(65536);
  if (list) {
    int files = 0;
    for (const auto& e : *list) {
      if (e.is_dir) {
        (void)v.list(e.id);
        continue;
      }
      (void)v.read(e, 0, buf);
      (void)v.xattrs(e);
      if (++files == 8) break;
    }
  }
  // orphans loads the journal and walks the log.
  int budget = 4096;
  auto lost = v.orphans([&](uint64_t, uint64_t) { return --budget > 0; });
  for (size_t k = 0; k < lost.size() && k < 8; ++k) (void)v.read(lost[k], 0, buf);
  (void)v.list(v.root());
  (void)v.metafiles();
  (void)v.free_extents();
  return 0;
}
