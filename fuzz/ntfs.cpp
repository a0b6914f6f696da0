// Fuzz harness of the NTFS reader: recognise the bytes as a volume, open
// it, list the root, read each file's first bytes and its named streams,
// walk the orphans; then the bytes alone as a stray FILE record and as
// LZNT1 input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlin/fs/ntfs.hpp"
#include "quorlin/fs/ntfs/format.hpp"
#include "quorlin/io.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin;
  std::vector<uint8_t> bytes(data, data + size);
  auto dev = std::make_shared<io::MemIo>(bytes);
  (void)fs::ntfs::recognize(*dev);
  if (auto vol = fs::ntfs::open(dev)) {
    auto& v = **vol;
    std::vector<uint8_t> buf(4096);
    if (auto root = v.list(v.root())) {
      size_t n = 0;
      for (const auto& e : *root) {
        if (++n > 64) break;
        (void)v.read(e, 0, buf);
        for (const auto& [name, len] : e.streams) (void)v.read_stream(e, name, 0, buf);
        (void)v.xattrs(e);
        (void)v.security(e);
        if (e.is_dir) (void)v.list(e.id);
      }
    }
    (void)v.metafiles();
    (void)v.usage();
    (void)v.free_extents();
    (void)v.orphans([](uint64_t, uint64_t) { return true; });
  }
  std::vector<uint8_t> rec(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, 4096)));
  (void)fs::ntfs::loose_record(rec);
  (void)fs::ntfs::lznt1_decompress(bytes, 65536);
  return 0;
}
