// The record scans whose families are not built yet: they take what the
// pass feeds them and keep nothing. Each is replaced by its family's module.
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::scnmeta {
std::vector<std::vector<uint8_t>> ext_super_records(const io::BlockIo&, const std::vector<ExtCopy>& copies, uint64_t,
                                                    uint64_t, uint64_t, uint32_t) {
  // Until the statistics are gathered, each copy keeps its superblock record.
  std::vector<std::vector<uint8_t>> out;
  for (const auto& c : copies) {
    auto rec = scnitems::boot_record(FsKind::Ext4, c.bytes, c.position);
    out.push_back(rec ? std::move(rec->payload) : std::vector<uint8_t>{});
  }
  return out;
}
}  // namespace quorlin::scan::scnmeta

namespace quorlin::scan::scnfs {
void HfsScan::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> HfsScan::finish() { return {}; }
void ApfsSupers::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> ApfsSupers::finish() { return {}; }
void RefsScan::feed(uint64_t, Bytes) {}
std::vector<ScanRecord> RefsScan::finish() { return {}; }
}  // namespace quorlin::scan::scnfs

namespace quorlin::scan::scnufs {
void ufs_super_stats(const io::BlockIo&, std::vector<ScanRecord>&, const std::vector<UfsCopy>&, uint64_t, uint64_t,
                     uint64_t, uint32_t) {}
}  // namespace quorlin::scan::scnufs

namespace quorlin::scan::scnxfs {
void xfs_super_stats(const io::BlockIo&, std::vector<ScanRecord>&, const std::vector<uint64_t>&, uint64_t, uint64_t,
                     uint64_t, uint32_t) {}
}  // namespace quorlin::scan::scnxfs

namespace quorlin::scan::stray {
std::vector<std::pair<uint64_t, RawOrigin>> stray_raw_names(const std::vector<StrayGroup>&,
                                                            const std::vector<RawFile>&, uint64_t) {
  return {};
}
}  // namespace quorlin::scan::stray
