// The Master Boot Record and its chain of extended boot records.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/partition.hpp"

namespace quorlin::partition::mbr {

namespace {

using bytes::Bytes;

constexpr size_t kEntryAt[] = {446, 462, 478, 494};
// A chain longer than this is taken as damaged (or hostile) and cut.
constexpr uint32_t kMaxChainRecords = 128;

struct TypeName {
  uint8_t type;
  std::string_view name;
};

constexpr TypeName kTypeNames[] = {
    {0x01, "FAT12"},          {0x04, "FAT16 <32M"},   {0x05, "Extended"},     {0x06, "FAT16"},
    {0x07, "NTFS/HPFS/exFAT"}, {0x0B, "FAT32"},        {0x0C, "FAT32 LBA"},    {0x0E, "FAT16 LBA"},
    {0x0F, "Extended LBA"},   {0x11, "Hidden FAT"},   {0x14, "Hidden FAT"},   {0x16, "Hidden FAT"},
    {0x17, "Hidden NTFS"},    {0x1B, "Hidden FAT"},   {0x1C, "Hidden FAT"},   {0x1E, "Hidden FAT"},
    {0x27, "Windows RE"},     {0x42, "Dynamic disk"}, {0x82, "Linux swap"},   {0x83, "Linux"},
    {0x85, "Extended"},       {0x8E, "Linux LVM"},    {0xA5, "BSD"},          {0xA6, "BSD"},
    {0xA9, "BSD"},            {0xAB, "Apple Boot"},   {0xAF, "HFS/HFS+"},     {0xEE, "GPT protective"},
    {0xEF, "EFI System"},     {0xFD, "Linux RAID"},
};

bool has_signature(Bytes b) { return bytes::u8(b, 510) == 0x55 && bytes::u8(b, 511) == 0xAA; }

bool text_at(Bytes b, size_t off, std::string_view text) {
  if (!bytes::fits(b, off, text.size())) return false;
  return std::equal(text.begin(), text.end(), b.begin() + off, [](char c, uint8_t x) { return uint8_t(c) == x; });
}

// A FAT, exFAT or NTFS boot sector also ends in 55 AA; it is taken as an MBR
// only when its would-be entries form a plausible table.
bool looks_like_boot_record(Bytes b) {
  return text_at(b, 3, "NTFS    ") || text_at(b, 3, "EXFAT   ") || text_at(b, 54, "FAT") || text_at(b, 82, "FAT32");
}

bool plausible_table(Bytes b, uint64_t sectors) {
  bool any = false;
  for (size_t at : kEntryAt) {
    Entry e = Entry::parse(bytes::sub(b, at, 16));
    if (e.type == 0) continue;
    any = true;
    if ((e.status & 0x7F) != 0 || uint64_t(e.start) + e.count > sectors) return false;
  }
  return any;
}

// Reads the chain of extended boot records that starts at sector `first`,
// appending its logical partitions. `counter` numbers them across every
// extended entry of the disk.
void read_chain(const io::BlockIo& device, uint64_t first, uint32_t& counter, Layout& layout) {
  const uint64_t s = device.sector_size();
  std::vector<uint64_t> visited;
  uint64_t current = first;
  uint32_t reads = 0;
  for (;;) {
    if (std::find(visited.begin(), visited.end(), current) != visited.end()) {
      layout.warnings.emplace_back("Existing partition table is invalid");
      return;
    }
    visited.push_back(current);
    auto at = arith::checked_mul(current, s);
    if (!at) return;
    auto sector = device.read_vec(*at, 512);
    if (!sector || !has_signature(*sector)) return;
    Bytes b = *sector;
    Entry logical = Entry::parse(bytes::sub(b, 446, 16));
    if (logical.type != 0 && logical.count != 0) {
      layout.partitions.push_back(part(device, counter, logical, current + logical.start));
      ++counter;
    }
    Entry next = Entry::parse(bytes::sub(b, 462, 16));
    if (next.type == 0 || next.start == 0) return;
    current = first + next.start;
    if (++reads >= kMaxChainRecords) return;
  }
}

}  // namespace

Entry Entry::parse(std::span<const uint8_t> b) {
  return Entry{bytes::u8(b, 0), bytes::u8(b, 4), bytes::le32(b, 8), bytes::le32(b, 12)};
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::string type_name(uint8_t type) {
  std::string_view name = "Unknown";
  for (const auto& t : kTypeNames)
    if (t.type == type) name = t.name;
  return fmt::format("{:02X} ({})", type, name);
}

PartitionInfo part(const io::BlockIo& device, uint32_t number, const Entry& entry, uint64_t start) {
  const uint64_t s = device.sector_size();
  PartitionInfo p;
  p.offset = arith::sat_mul(start, s);
  p.size = uint64_t(entry.count) * s;
  p.type = type_name(entry.type);
  p.name = fmt::format("Partition{}", number);
  p.number = number;
  p.active = entry.status == 0x80;
  p.container = is_extended(entry.type);
  p.scheme = Scheme::Mbr;
  p.props.push_back(props::PropGroup("Partition")
                        .row("Partition Number", number)
                        .row("Partition Type", p.type)
                        .row("Partition Offset", bytes_sectors(p.offset, start))
                        .row("Partition Size", bytes_sectors(p.size, entry.count))
                        .row("Active", p.active ? "Yes" : "No"));
  return p;
}

std::optional<Layout> parse(const io::BlockIo& device) {
  const uint64_t s = device.sector_size();
  auto sector = device.read_vec(0, 512);
  if (!sector || !has_signature(*sector)) return std::nullopt;
  Bytes b = *sector;
  if (looks_like_boot_record(b) && !plausible_table(b, device.size() / s)) return std::nullopt;

  Layout layout;
  layout.groups.push_back(props::PropGroup("Master Boot Record")
                              .row("Windows disk signature", fmt::format("{:08X}", bytes::le32(b, 440)))
                              .row("Sector Size", s));
  uint32_t counter = 5;
  for (uint32_t i = 0; i < 4; ++i) {
    Entry e = Entry::parse(bytes::sub(b, kEntryAt[i], 16));
    if (e.type == 0) continue;
    layout.partitions.push_back(part(device, i + 1, e, e.start));
    if (is_extended(e.type)) read_chain(device, e.start, counter, layout);
  }
  check(device, layout);
  layout.scheme = Scheme::Mbr;
  return layout;
}

}  // namespace quorlin::partition::mbr
