// Fuzz harness: the scan-result file reader behind `quorlin-probe
// scan-dump` over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tests/tools/probe_scanfile.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  auto j = probe::read_scan_file({data, size});
  return j ? 0 : 0;
}
