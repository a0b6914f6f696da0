// Fuzz harness: the property-list reader over arbitrary bytes, and the
// lookups the disk-image readers make on its result.
#include <cstddef>
#include <cstdint>

#include "quorlin/image/plist.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto v = quorlin::image::plist::parse(std::span<const uint8_t>(data, size));
  if (!v) return 0;
  if (auto fork = v->get("resource-fork"))
    if (auto blkx = fork->get("blkx"))
      for (const auto& el : blkx->array) (void)el.get("Data");
  (void)v->as_int();
  return 0;
}
