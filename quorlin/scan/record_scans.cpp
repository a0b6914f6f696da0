// The record scans whose families are not built yet: they take what the
// pass feeds them and keep nothing. Each is replaced by its family's module.
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::scnfs {
void RefsScan::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> RefsScan::finish() { return {}; }
}  // namespace quorlin::scan::scnfs
