// Fuzz harness of the exFAT reader: recognise, open, list the root,
// read the first file, list the first folder; and the stray-sector decoder
// over the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/volume.hpp"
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
  if (!fuzz::walk_root(vol, {.files = 1, .folders = 1, .xattrs = false})) return 0;
  (void)vol.usage();
  (void)vol.free_extents();
  return 0;
}
