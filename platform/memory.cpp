#include "platform/memory.hpp"

#include <unistd.h>

namespace quorlin::platform {

std::optional<uint64_t> hw_memsize() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

}  // namespace quorlin::platform
