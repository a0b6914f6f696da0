// The record scans whose families are not built yet: they take what the
// pass feeds them and keep nothing. Each is replaced by its family's module.
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::byfiles {
void NtfsAux::push(uint64_t, Bytes) {}
std::vector<ScanRecord> NtfsAux::finish() { return {}; }
std::pair<std::vector<FoundPartition>, std::vector<size_t>> find(const std::vector<ScanRecord>&,
                                                                  const std::vector<FoundPartition>&,
                                                                  const std::vector<uint64_t>&) {
  return {};
}
}  // namespace quorlin::scan::byfiles

namespace quorlin::scan::scnfs {
void HfsScan::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> HfsScan::finish() { return {}; }
void RefsScan::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> RefsScan::finish() { return {}; }
}  // namespace quorlin::scan::scnfs

namespace quorlin::scan::stray {
std::vector<Source> stray_sources(const std::vector<ScanRecord>&, const std::vector<FoundPartition>&) { return {}; }
std::vector<StrayGroup> stray_metadata(const io::Device&, const std::vector<Source>&, const std::vector<RawFile>&,
                                       const CancelFlag&, const EventSink&) {
  return {};
}
std::vector<std::pair<uint64_t, RawOrigin>> stray_raw_names(const std::vector<StrayGroup>&,
                                                            const std::vector<RawFile>&, uint64_t) {
  return {};
}
}  // namespace quorlin::scan::stray
