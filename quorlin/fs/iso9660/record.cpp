// Directory records and their Rock Ridge entries, and the text forms of
// descriptor fields.
#include <algorithm>
#include <string>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/iso9660/format.hpp"
#include "quorlin/fs/iso9660/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::iso9660 {

namespace {

using bytes::Bytes;

std::string utf8_of(const std::string& raw) {
  return util::utf8_str(Bytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

// Rock Ridge texts gathered over several entries (and, for SL, several
// components) until an entry without the continue flag ends them. The
// pieces' bytes are joined before the text is decoded: a piece may end
// inside a character.
struct RockRidge {
  std::string name;
  std::string link;
  bool link_joins = false;  // the last component continues in the next one
  bool link_started = false;
  std::optional<std::string> done_name;
  std::optional<std::string> done_link;

  void nm(Bytes data) {
    if (data.empty()) return;
    name.append(data.begin() + 1, data.end());
    if ((data[0] & 1) == 0) done_name = utf8_of(name);
  }

  void sl_component(uint8_t flags, Bytes content) {
    if ((flags & 0x0E) == 8) {
      link.clear();
      link.push_back('/');
      link_started = true;
      link_joins = true;  // what follows the root needs no separator
      return;
    }
    if (link_started && !link_joins) link.push_back('/');
    switch (flags & 0x0E) {
      case 2: link.push_back('.'); break;
      case 4: link.append(2, '.'); break;
      default: link.append(content.begin(), content.end()); break;
    }
    link_started = true;
    // A component too long for one record continues, unseparated, in the
    // next one.
    link_joins = (flags & 1) != 0;
  }

  void sl(Bytes data) {
    if (data.empty()) return;
    for (size_t p = 1; p + 2 <= data.size();) {
      const uint8_t flags = data[p];
      const uint8_t len = data[p + 1];
      if (p + 2 + len > data.size()) break;
      sl_component(flags, data.subspan(p + 2, len));
      p += 2 + len;
    }
    if ((data[0] & 1) == 0) done_link = utf8_of(link);
  }
};

// A continuation area: where the rest of a system use area is stored.
struct Continuation {
  uint64_t block = 0, offset = 0, length = 0;
};

// Walks one system use area; a "CE" entry names where the walk goes on.
std::optional<Continuation> walk_area(Bytes area, RockRidge& rr, Rec& r, bool first_area) {
  std::optional<Continuation> next;
  const size_t end = area.size();
  for (size_t p = 0; p + 4 <= end;) {
    const uint8_t len = area[p + 2];
    if (len <= 3 || p + len > end) break;
    Bytes data = area.subspan(p + 4, len - 4);
    const uint16_t sig = uint16_t(area[p] << 8 | area[p + 1]);
    switch (sig) {
      case 'N' << 8 | 'M': rr.nm(data); r.rock_ridge = true; break;
      case 'S' << 8 | 'L': rr.sl(data); r.rock_ridge = true; break;
      case 'R' << 8 | 'R':
      case 'P' << 8 | 'X': r.rock_ridge = true; break;
      case 'S' << 8 | 'P':
        if (first_area && p == 0 && data.size() >= 2 && data[0] == 0xBE && data[1] == 0xEF) r.susp = true;
        break;
      case 'C' << 8 | 'L':
        if (data.size() >= 4) r.child_link = bytes::le32(data, 0);
        break;
      case 'R' << 8 | 'E': r.relocated = true; break;
      case 'Z' << 8 | 'F':
        if (data.size() >= 8 && data[0] == 'p' && data[1] == 'z') r.zisofs_size = bytes::le32(data, 4);
        break;
      case 'C' << 8 | 'E':
        if (data.size() >= 20) next = Continuation{bytes::le32(data, 0), bytes::le32(data, 8), bytes::le32(data, 16)};
        break;
      default: break;
    }
    p += len;
  }
  return next;
}

// A loop of continuation areas ends here; real discs need one or two.
constexpr int kMaxContinuations = 16;

std::optional<Rec> parse(Bytes b, const io::BlockIo* device, uint32_t block_size) {
  if (b.empty()) return std::nullopt;
  const uint8_t L = b[0];
  if (L < 34 || L > b.size()) return std::nullopt;
  Bytes rec = b.first(L);
  const uint8_t n = rec[32];
  if (L < n + 33) return std::nullopt;
  Rec r;
  r.record_length = L;
  r.ear_length = rec[1];
  r.extent = bytes::le32(rec, 2);
  r.length = bytes::le32(rec, 10);
  r.recorded = record_time(rec.subspan(18, 7));
  r.flags = rec[25];
  r.ident.assign(rec.begin() + 33, rec.begin() + 33 + n);
  RockRidge rr;
  const size_t sua = std::min<size_t>(33 + n + (n % 2 == 0 ? 1 : 0), L);
  auto next = walk_area(rec.subspan(sua), rr, r, true);
  for (int hops = 0; next && device && hops < kMaxContinuations; ++hops) {
    // An area lies inside one logical block.
    if (next->length == 0 || next->offset >= block_size || next->length > block_size - next->offset) break;
    auto area = device->read_vec(next->block * block_size + next->offset, next->length);
    if (!area) break;
    next = walk_area(*area, rr, r, false);
  }
  r.rr_name = rr.done_name;
  r.link = rr.done_link;
  return r;
}

}  // namespace

std::optional<Time> record_time(Bytes t) {
  if (t.size() < 7) return std::nullopt;
  const int year = 1900 + t[0];
  const unsigned month = t[1], day = t[2], hour = t[3], minute = t[4], second = t[5];
  // The offset from GMT counts quarter hours; one beyond 13 hours either way
  // is no zone (mastering tools write such bytes for dates past 2038), and
  // the time is taken as it stands, as the kernel takes it.
  const int8_t offset = static_cast<int8_t>(t[6]);
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const int64_t zone = offset >= -52 && offset <= 52 ? int64_t(offset) * 900 : 0;
  // Dates from 1900 on are kept, those before 1970 as negative seconds.
  return Time{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - zone, 0};
}

std::optional<Rec> parse_record(std::span<const uint8_t> b) { return parse(b, nullptr, 0); }

std::optional<Rec> parse_record(std::span<const uint8_t> b, const io::BlockIo& device, uint32_t block_size) {
  return parse(b, &device, block_size);
}

std::string utf16be(std::span<const uint8_t> b) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    const uint16_t u = bytes::be16(b, i);
    if (u == 0) break;
    units.push_back(u);
  }
  std::string s = util::utf16_to_utf8(units);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.pop_back();
  return s;
}

std::string vd_time(std::span<const uint8_t> b) {
  if (b.size() < 14) return "-";
  for (size_t i = 0; i < 14; ++i)
    if (b[i] < '0' || b[i] > '9') return "-";
  std::string d(b.begin(), b.begin() + 14);
  if (d.substr(0, 4) == "0000") return "-";
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + " " + d.substr(8, 2) + ":" +
         d.substr(10, 2) + ":" + d.substr(12, 2);
}

}  // namespace quorlin::fs::iso9660
