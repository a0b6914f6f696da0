// The machine's physical memory size (the "hw.memsize" system value).
#pragma once

#include <cstdint>
#include <optional>

namespace quorlin::platform {

// Bytes of physical memory; nothing when the system does not say.
std::optional<uint64_t> hw_memsize();

}  // namespace quorlin::platform
