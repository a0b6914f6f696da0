// Memory services: the machine's physical memory size (the "hw.memsize"
// system value), and the one wipe of secrets in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorlin::platform {

// Bytes of physical memory; nothing when the system does not say.
std::optional<uint64_t> hw_memsize();

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* p, size_t n);

}  // namespace quorlin::platform
