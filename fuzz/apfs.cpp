// Fuzz harness of the APFS reader: recognise, open (also with a password, so
// that keybag parsing runs), list the container and a volume's root, read a
// file and a folder, search for lost files, list metafiles and free space.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlin/fs/apfs.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin;
  auto dev = std::make_shared<io::MemIo>(std::vector<uint8_t>(data, data + size));
  if (!fs::apfs::recognize(*dev)) return 0;
  static const uint8_t password[] = {'p', 'w'};
  (void)fs::apfs::open_inner(dev, std::span<const uint8_t>(password));
  auto opened = fs::apfs::open(dev);
  if (!opened) return 0;
  auto& vol = **opened;
  auto rows = vol.list(vol.root());
  if (!rows) return 0;
  std::vector<uint8_t> buf(65536);
  for (const auto& row : *rows) {
    auto root = vol.list(row.id);
    if (!root) continue;
    bool read_one = false, listed_one = false;
    for (const auto& e : *root) {
      if (!e.is_dir && !read_one) {
        (void)vol.read(e, 0, buf);
        (void)vol.read_stream(e, "rsrc", 0, buf);
        (void)vol.xattrs(e);
        read_one = true;
      } else if (e.is_dir && !listed_one) {
        (void)vol.list(e.id);
        listed_one = true;
      }
    }
    break;
  }
  for (const auto& e : vol.orphans([](uint64_t, uint64_t) { return true; })) {
    (void)vol.read(e, 0, buf);
    break;
  }
  for (const auto& m : vol.metafiles()) (void)vol.read(m, 0, buf);
  (void)vol.usage();
  (void)vol.free_extents();
  return 0;
}
