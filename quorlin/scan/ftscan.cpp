// The carver's face. Its format parsers are not built yet, so it finds
// nothing; the drive pass already feeds it and takes its lists.
#include "quorlin/scan/ftscan.hpp"

namespace quorlin::scan::ftscan {

FtScan::FtScan(const ScanOptions&) {}

std::vector<Hit> FtScan::scan(uint64_t, std::span<const uint8_t>, uint64_t) { return {}; }

std::vector<Hit> FtScan::finish() { return {}; }

}  // namespace quorlin::scan::ftscan
