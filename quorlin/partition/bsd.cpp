// The BSD disklabel in the device's second sector.
#include <fmt/format.h>

#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/partition.hpp"

namespace quorlin::partition::bsd {

namespace {

constexpr uint32_t kMagic = 0x82564557;
constexpr size_t kSlotsAt = 148;
constexpr size_t kSlotSize = 16;
constexpr uint32_t kMaxSlots = 22;

PartitionInfo slot(std::span<const uint8_t> b, uint32_t i, uint64_t unit) {
  const size_t at = kSlotsAt + kSlotSize * (i - 1);
  const uint32_t size = bytes::le32(b, at);
  const uint32_t offset = bytes::le32(b, at + 4);
  const uint32_t fragment = bytes::le32(b, at + 8);
  const uint8_t fstype = bytes::u8(b, at + 12);
  PartitionInfo p;
  p.type = type_name(fstype);
  p.name = std::string(1, char(96 + i));
  p.offset = offset * unit;
  p.size = size * unit;
  p.number = i;
  p.scheme = Scheme::Bsd;
  p.props.push_back(props::PropGroup("Partition")
                        .row("Partition Number", i)
                        .row("Partition Type", p.type)
                        .row("Partition Offset", bytes_sectors(p.offset, offset))
                        .row("Partition Size", bytes_sectors(p.size, size))
                        .row("Fragment Size", fragment));
  return p;
}

}  // namespace

std::string type_name(uint8_t type) {
  switch (type) {
    case 0: return "unused";
    case 1: return "swap";
    case 7: return "4.2BSD";
    case 8: return "MSDOS";
    default: return std::to_string(type);
  }
}

std::optional<Layout> parse(const io::BlockIo& device) {
  const uint32_t s = device.sector_size();
  const uint64_t length = std::max<uint32_t>(s, 512);
  auto label = device.read_vec(s, length);
  if (!label) return std::nullopt;
  std::span<const uint8_t> b = *label;
  if (bytes::le32(b, 0) != kMagic || bytes::le32(b, 132) != kMagic) return std::nullopt;

  const uint32_t declared = bytes::le32(b, 40);
  const uint64_t unit = declared >= 512 && declared <= 4096 && arith::is_pow2(declared) ? declared : s;
  const uint32_t count =
      std::min<uint64_t>({bytes::le16(b, 138), (b.size() - kSlotsAt) / kSlotSize, kMaxSlots});

  Layout layout;
  layout.groups.push_back(props::PropGroup("BSD Slice Table")
                              .row("Partition table", fmt::format("{} entries", count))
                              .row("Sector Size", unit));
  for (uint32_t i = 1; i <= count; ++i)
    if (bytes::le32(b, kSlotsAt + kSlotSize * (i - 1)) != 0) layout.partitions.push_back(slot(b, i, unit));
  for (const auto& p : layout.partitions)
    if (arith::sat_add(p.offset, p.size) > device.size())
      layout.warnings.emplace_back("Existing partition table is invalid");
  layout.scheme = Scheme::Bsd;
  return layout;
}

}  // namespace quorlin::partition::bsd
