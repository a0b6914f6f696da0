// The map dispatch, and the consistency check that the MBR, GPT and Apple
// readers share.
#include <fmt/format.h>

#include "quorlin/arith.hpp"
#include "quorlin/partition.hpp"

namespace quorlin::partition {

std::string_view scheme_name(Scheme s) {
  static constexpr std::string_view kNames[] = {"Master Boot Record", "GPT Header", "Apple Partition Map",
                                                "BSD Slice Table",    "LDM",        "LVM",
                                                "mdadm",              "None"};
  auto i = static_cast<size_t>(s);
  return i < std::size(kNames) ? kNames[i] : "None";
}

std::string bytes_sectors(uint64_t bytes, uint64_t sectors) { return fmt::format("{} bytes ({} sectors)", bytes, sectors); }

std::shared_ptr<io::SliceIo> open(io::Device device, const PartitionInfo& partition) {
  return io::SliceIo::make(std::move(device), partition.offset, partition.size,
                           fmt::format("Partition {}", partition.number));
}

Layout parse(const io::BlockIo& device) {
  // GPT first, so that a GPT disk's protective MBR is never what is shown.
  using Reader = std::optional<Layout> (*)(const io::BlockIo&);
  static constexpr Reader kReaders[] = {gpt::parse, apm::parse, mbr::parse, bsd::parse};
  for (Reader r : kReaders)
    if (auto found = r(device)) return std::move(*found);
  return {};
}

namespace mbr {

namespace {
// A hostile map of 4096 identical entries would otherwise make millions of
// overlap texts.
constexpr size_t kMaxOverlapWarnings = 256;
}  // namespace

void check(const io::BlockIo& device, Layout& layout) {
  const uint64_t disk = device.size();
  const uint64_t s = device.sector_size();
  auto& parts = layout.partitions;
  for (const auto& p : parts) {
    auto end = arith::checked_add(p.offset, p.size);
    if (!end || *end > disk) layout.warnings.emplace_back("Existing partition table is invalid");
  }
  size_t overlaps = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = i + 1; j < parts.size() && overlaps < kMaxOverlapWarnings; ++j) {
      const auto& a = parts[i];
      const auto& b = parts[j];
      if (a.container || b.container) continue;
      if (a.offset < arith::sat_add(b.offset, b.size) && b.offset < arith::sat_add(a.offset, a.size)) {
        ++overlaps;
        layout.warnings.push_back(
            fmt::format("{} at {} sector and {} at {} sector overlap", a.name, a.offset / s, b.name, b.offset / s));
      }
    }
  }
}

}  // namespace mbr

}  // namespace quorlin::partition
