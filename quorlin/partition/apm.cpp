// The Apple Partition Map: one big-endian "PM" entry per block from block 1.
#include <fmt/format.h>

#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/partition.hpp"
#include "quorlin/util.hpp"

namespace quorlin::partition::apm {

namespace {

constexpr uint32_t kMaxEntries = 256;

bool starts_with(std::span<const uint8_t> b, char a, char c) {
  return b.size() >= 2 && b[0] == uint8_t(a) && b[1] == uint8_t(c);
}

// Map entry k, or nothing when it cannot be read or is not a "PM" block.
std::optional<std::vector<uint8_t>> entry(const io::BlockIo& device, uint64_t k, uint32_t block) {
  auto at = arith::checked_mul(k, uint64_t(block));
  if (!at) return std::nullopt;
  auto b = device.read_vec(*at, block);
  if (!b || !starts_with(*b, 'P', 'M')) return std::nullopt;
  return std::move(*b);
}

uint32_t block_size(const io::BlockIo& device, std::span<const uint8_t> first) {
  uint32_t b = device.sector_size();
  if (starts_with(first, 'E', 'R')) {
    const uint16_t declared = bytes::be16(first, 2);
    if (declared >= 512 && declared <= 4096 && arith::is_pow2(declared)) b = declared;
  }
  return b;
}

}  // namespace

std::optional<Layout> parse(const io::BlockIo& device) {
  auto first = device.read_vec(0, 512);
  if (!first) return std::nullopt;
  const uint32_t b = block_size(device, *first);
  auto one = entry(device, 1, b);
  if (!one) return std::nullopt;
  const uint32_t count = std::clamp<uint32_t>(bytes::be32(*one, 4), 1, kMaxEntries);

  Layout layout;
  props::PropGroup group("Apple Partition Map");
  group.push("Sector Size", b);
  for (uint32_t k = 1; k <= count; ++k) {
    auto e = k == 1 ? std::move(one) : entry(device, k, b);
    if (!e) break;
    std::span<const uint8_t> m = *e;
    const uint32_t start = bytes::be32(m, 8);
    const uint32_t blocks = bytes::be32(m, 12);
    std::string name = util::fixed_str(bytes::sub(m, 16, 32));
    const std::string type = util::fixed_str(bytes::sub(m, 48, 32));
    if (name.empty()) name = fmt::format("ApplePart{}", k);
    group.push(name, fmt::format("{}, {} + {} blocks", type, start, blocks));
    if (type == "Apple_Free" || type == "Apple_partition_map") continue;
    PartitionInfo p;
    p.offset = uint64_t(start) * b;
    p.size = uint64_t(blocks) * b;
    p.type = type;
    p.name = name;
    p.number = k;
    p.scheme = Scheme::Apm;
    p.props.push_back(props::PropGroup("Partition")
                          .row("Partition Number", k)
                          .row("Partition Type", type)
                          .row("Partition Offset", bytes_sectors(p.offset, start))
                          .row("Partition Size", bytes_sectors(p.size, blocks)));
    layout.partitions.push_back(std::move(p));
  }
  layout.groups.push_back(std::move(group));
  mbr::check(device, layout);
  layout.scheme = Scheme::Apm;
  return layout;
}

}  // namespace quorlin::partition::apm
