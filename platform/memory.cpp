#include "platform/memory.hpp"

#include <string.h>
#include <unistd.h>

namespace quorlin::platform {

std::optional<uint64_t> hw_memsize() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

void wipe(void* p, size_t n) {
  if (p && n) ::explicit_bzero(p, n);
}

}  // namespace quorlin::platform
