// Fuzz harness of the exFAT reader: recognise, open, list the root,
// read the first file, list the first folder; and the stray-sector decoder
// over the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorlin/fs/exfat.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin;
  std::vector<uint8_t> bytes(data, data + size);
  (void)fs::exfat::loose_dir(bytes);
  auto dev = std::make_shared<io::MemIo>(std::move(bytes));
  if (!fs::exfat::recognize(*dev)) return 0;
  auto opened = fs::exfat::open(dev);
  if (!opened) return 0;
  auto& vol = **opened;
  auto root = vol.list(vol.root());
  if (!root) return 0;
  std::vector<uint8_t> buf(65536);
  bool read_one = false, listed_one = false;
  for (const auto& e : *root) {
    if (!e.is_dir && !read_one) {
      (void)vol.read(e, 0, buf);
      read_one = true;
    } else if (e.is_dir && !listed_one) {
      (void)vol.list(e.id);
      listed_one = true;
    }
  }
  (void)vol.usage();
  (void)vol.free_extents();
  return 0;
}
