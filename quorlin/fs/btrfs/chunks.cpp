// The chunk map: logical addresses to byte offsets on this one device.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/fs/btrfs/internal.hpp"

namespace quorlin::fs::btrfs {

using bytes::le16;
using bytes::le64;

Key Key::at(Bytes b, size_t off) { return Key{le64(b, off), bytes::u8(b, off + 8), le64(b, off + 9)}; }

std::optional<Chunk> Chunk::parse(const Key& key, Bytes item) {
  if (item.size() < 48) return std::nullopt;
  const uint16_t n = le16(item, 44);
  if (n == 0 || item.size() < 48 + 32 * size_t(n)) return std::nullopt;
  const uint64_t length = le64(item, 0);
  if (length == 0 || !arith::checked_add(key.offset, length)) return std::nullopt;
  Chunk c;
  c.start = key.offset;
  c.length = length;
  c.stripe_len = le64(item, 16);
  c.type = le64(item, 24);
  c.sub_stripes = le16(item, 46);
  c.stripes.reserve(n);
  for (size_t i = 0; i < n; ++i) c.stripes.emplace_back(le64(item, 48 + 32 * i), le64(item, 56 + 32 * i));
  return c;
}

std::string_view Chunk::profile() const {
  switch (type & 0x7F8) {
    case 0: return "SINGLE";
    case kRaid0: return "RAID0";
    case kRaid1: return "RAID1";
    case kDup: return "DUP";
    case kRaid10: return "RAID10";
    case kRaid5: return "RAID5";
    case kRaid6: return "RAID6";
    case kRaid1c3: return "RAID1C3";
    case kRaid1c4: return "RAID1C4";
    default: return "unknown";
  }
}

bool Chunk::missing_on(uint64_t devid) const {
  auto here = [&](const auto& s) { return s.first == devid; };
  if (type & kStriped) return !std::all_of(stripes.begin(), stripes.end(), here);
  return std::none_of(stripes.begin(), stripes.end(), here);
}

std::optional<std::pair<uint64_t, uint64_t>> Chunk::map(uint64_t devid, uint64_t off, std::string* why) const {
  auto no = [&](std::string_view text) {
    if (why) *why = text;
    return std::nullopt;
  };
  if (off >= length) return no("offset past the chunk");
  if (missing_on(devid)) return no(kStripedMsg);
  if (!(type & kStriped)) {
    for (const auto& [dev, at] : stripes)
      if (dev == devid) {
        auto pos = arith::checked_add(at, off);
        if (!pos) return no("chunk past the device");
        return std::pair{*pos, length - off};
      }
    return no(kStripedMsg);
  }
  const uint64_t L = stripe_len;
  if (L == 0) return no("chunk without a stripe length");
  const uint64_t n = stripes.size(), s = off / L, r = off % L;
  uint64_t index = 0, row = 0;
  if (type & kRaid0) {
    index = s % n;
    row = s / n;
  } else if (type & kRaid10) {
    const uint64_t k = sub_stripes ? sub_stripes : 1;
    const uint64_t f = n / k ? n / k : 1;
    index = (s % f) * k;
    row = s / f;
  } else {
    const uint64_t parity = (type & kRaid5) ? 1 : 2;
    if (n <= parity) return no("RAID5/6 chunk without data stripes");
    const uint64_t m = n - parity;
    row = s / m;
    index = (row + s % m) % n;
  }
  if (index >= n) return no("chunk past the device");
  auto a = arith::checked_mul(row, L);
  auto b = a ? arith::checked_add(*a, stripes[index].second) : std::nullopt;
  auto c = b ? arith::checked_add(*b, r) : std::nullopt;
  if (!c) return no("chunk past the device");
  return std::pair{*c, std::min(length - off, L - r)};
}

const Chunk* Btrfs::chunk_at(uint64_t logical) const {
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), logical,
                             [](uint64_t a, const Chunk& c) { return a < c.start; });
  if (it == chunks_.begin()) return nullptr;
  --it;
  if (logical - it->start >= it->length) return nullptr;
  return &*it;
}

Result<void> Btrfs::read_logical(uint64_t addr, std::span<uint8_t> buffer) const {
  size_t done = 0;
  while (done < buffer.size()) {
    const Chunk* c = chunk_at(addr);
    if (!c) return fail(ErrorKind::InvalidData, "Btrfs logical address outside every chunk");
    std::string why;
    auto m = c->map(sb_.devid, addr - c->start, &why);
    if (!m) return fail(ErrorKind::Unsupported, why);
    const size_t n = size_t(std::min<uint64_t>(buffer.size() - done, m->second));
    if (auto r = dev_->read_at(m->first, buffer.subspan(done, n)); !r) return r;
    done += n;
    addr += n;
  }
  return {};
}

uint64_t LogicalIo::size() const { return fs_.chunks().empty() ? 0 : fs_.chunks().back().start + fs_.chunks().back().length; }
uint32_t LogicalIo::sector_size() const { return fs_.sb().sector_size; }
Result<void> LogicalIo::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  return fs_.read_logical(offset, buffer);
}

std::string Btrfs::profiles() const {
  struct Class {
    uint64_t bit;
    std::string_view name;
  };
  constexpr Class kClasses[] = {{kData, "Data"}, {kMetadata, "Metadata"}, {kSystem, "System"}};
  std::string out;
  for (const auto& cls : kClasses) {
    std::vector<std::string_view> names;
    for (const auto& c : chunks_)
      if (c.type & cls.bit) names.push_back(c.profile());
    if (names.empty()) continue;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!out.empty()) out += ", ";
    out += std::string(cls.name) + ": ";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + std::string(names[i]);
  }
  return out;
}

}  // namespace quorlin::fs::btrfs
