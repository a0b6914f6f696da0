// Fuzz harness: recognise an ISO 9660 volume, open it, walk its folders
// (bounded) and read the first bytes of every file; and decode the input
// as one directory record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlin/fs/iso9660/format.hpp"
#include "quorlin/io.hpp"

namespace {

void walk(quorlin::fs::FileSystem& fs, quorlin::fs::FileId dir, int depth, int& budget) {
  auto list = fs.list(dir);
  if (!list) return;
  std::vector<uint8_t> buf(4096);
  for (const auto& e : *list) {
    if (--budget < 0) return;
    if (e.is_dir) {
      if (depth < 8 && e.id != dir) walk(fs, e.id, depth + 1, budget);
    } else {
      (void)fs.read(e, 0, buf);
    }
  }
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  (void)quorlin::fs::iso9660::parse_record(std::span<const uint8_t>(data, size));
  auto device = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size), "fuzz");
  auto fs = quorlin::fs::iso9660::open(device);
  if (!fs) return 0;
  int budget = 2000;
  walk(**fs, (*fs)->root(), 0, budget);
  return 0;
}
