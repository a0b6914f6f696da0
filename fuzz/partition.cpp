// Fuzz harness: the partition-map readers over an arbitrary disk, in
// 512-byte and 4096-byte sectors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorlin/io.hpp"
#include "quorlin/partition.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  for (uint32_t sector : {512u, 4096u}) {
    quorlin::io::MemIo device(bytes, "fuzz", sector);
    auto layout = quorlin::partition::parse(device);
    // Every reader on its own, as the scan calls them at each position.
    (void)quorlin::partition::gpt::parse(device);
    (void)quorlin::partition::apm::parse(device);
    (void)quorlin::partition::mbr::parse(device);
    (void)quorlin::partition::bsd::parse(device);
    if (layout.partitions.size() > 4096 + 128 * 4) return 1;
  }
  return 0;
}
