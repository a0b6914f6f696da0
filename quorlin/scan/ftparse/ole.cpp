// OLE compound files: the header, the DIFAT, the FAT sectors and the
// directory chain are read in file order from a schedule of regions; the
// file ends after the highest sector the FAT marks as used, and the
// directory's stream names choose Word, Excel, PowerPoint, Visio, Windows
// Installer and the other kinds.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/filetypes.hpp"
#include "quorlin/scan/ftparse/parsers.hpp"

namespace quorlin::scan::ftscan::ole {

namespace {

using Bytes = std::span<const uint8_t>;
using filetypes::code;
using namespace png;

enum Kind : uint32_t { HEADER_DIFAT = 1, DIFAT = 2, FAT = 3, DIR = 4 };

struct Name {
  std::u16string_view name;
  uint32_t code;
  uint32_t priority;
};
const Name NAMES[] = {
    {u"WordDocument", code("WORD"), 8},
    {u"Workbook", code("MXLS"), 8},
    {u"Book", code("MXLS"), 4},
    {u"PowerPoint Document", code("MPPT"), 8},
    {u"PP40", code("MPPT"), 4},
    {u"MN0", code("ORKS"), 4},
    {u"VisioDocument", code("ISIO"), 8},
    {u"PageMaker", code("AKES"), 8},
    {u"\x4840\x3B3F\x43F2\x4438\x45B1", code("_MSI"), 4},
    {u"\x4840\x3F7F\x4164\x422F\x4836", code("_MSI"), 4},
    {u"\x4840\x3F3F\x4577\x446C\x3E6A\x44B2\x482F", code("_MSI"), 4},
    {u"\x4840\x4496\x4627\x422F\x4452\x45F6\x43E4\x3BAF\x423B\x4626\x4237\x421C\x4634\x4468\x4226", code("_MSM"), 6},
    {u"\x4840\x4119\x41B7\x3E6B\x41A4\x412E\x422A", code("_MSP"), 8},
    {u"\x4840\x3AFF\x41E4\x421B\x3B6A\x45E4\x4824", code("_CUB"), 8},
    {u"\x4840\x4559\x44F2\x4568\x4337\x45A8", code("_PCP"), 8},
    {u"IPI_", code("_OPT"), 8},
    {u"DebuggerWatches", code("_SUO"), 8},
    {u"\x4840\x4496\x4627\x422F\x430D\x43E4\x42B2", code("_WID"), 8},
    {u"Catalog", code("S_DB"), 2},
    {u"\x430B\x4131\x4735\x3DFE\x46A8\x43CF\x4567\x45CB\x4831", code("_WIM"), 8},
    {u"\x430B\x4131\x4735\x3B7E\x4268\x410B\x4471\x4568\x430B\x4437\x44E4", code("_WIM"), 8},
    {u"\x430B\x4131\x4735\x3FBE\x3BF3\x41EF\x3AF5\x4477", code("_WIM"), 8},
};

constexpr uint32_t FREE = 0xFFFFFF, END_OF_CHAIN = 0xFFFFFE;
constexpr size_t MAX_REGIONS = 1 << 16;  // a hostile FAT cannot make the schedule grow without end

struct Region {
  uint64_t start, length;
  uint32_t tag;
};

struct Ole {
  std::vector<Region> schedule;
  uint64_t current = 0;
  uint32_t sector = 512;
  uint32_t cutoff = 0;
  uint32_t limit = 0;
  uint32_t used = 0;
  uint32_t next_dir = 0;
  uint32_t dirs = 0;
  uint32_t best = 0;

  uint64_t pos(uint32_t n) const { return (uint64_t(n) + 1) * sector; }
  void cover(uint32_t n) { used = std::max(used, n + 1); }

  void add(uint64_t start, uint64_t length, uint32_t tag) {
    if (start <= current || schedule.size() >= MAX_REGIONS) return;
    auto it = std::upper_bound(schedule.begin(), schedule.end(), start,
                               [](uint64_t v, const Region& r) { return v < r.start; });
    schedule.insert(it, Region{start, length, tag});
  }

  uint8_t actual_parse(BlockOut& out, uint64_t q, Bytes b) {
    if (current == 0 && schedule.empty()) return header(out, b);
    uint64_t at = current + q;
    auto it = std::upper_bound(schedule.begin(), schedule.end(), at,
                               [](uint64_t v, const Region& r) { return v < r.start; });
    if (it == schedule.begin()) return BLOCK_BAD;
    const Region r = *std::prev(it);
    uint32_t kind = r.tag >> 28, ordinal = r.tag & 0x0FFFFFFF;
    uint64_t off = r.start - current;  // the region's offset within the bytes' block
    if (off < q) return BLOCK_BAD;
    uint64_t rel = off - q;
    if (b.size() < rel + r.length) return BLOCK_NEED;
    Bytes reg = b.subspan(rel, r.length);
    uint8_t a = BLOCK_BAD;
    if (kind == HEADER_DIFAT || kind == DIFAT) a = difat(reg, kind, ordinal);
    if (kind == FAT) a = fat(out, reg, ordinal, off);
    if (kind == DIR) a = dir(out, reg, off);
    if (a != BLOCK_COMPLETE) return a;
    return tail(out);
  }

  uint8_t header(BlockOut& out, Bytes b) {
    if (b.size() < 0x4C) return BLOCK_NEED;
    uint16_t shift = bytes::le16(b, 0x1E);
    if (shift >= 7 && shift <= 16) sector = 1u << shift;
    limit = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(sector / 4) * bytes::le32(b, 0x2C), 0xFFFFEF));
    cutoff = bytes::le32(b, 0x38);
    schedule.push_back(Region{0x4C, 436, HEADER_DIFAT << 28});
    uint32_t d = bytes::le32(b, 0x44) & 0xFFFFFF;
    if (d != END_OF_CHAIN && d <= limit) {
      cover(d);
      add(pos(d), sector, (DIFAT << 28) | 109);
    }
    uint32_t first_dir = bytes::le32(b, 0x30) & 0xFFFFFF;
    if (first_dir > limit) return BLOCK_BAD;
    cover(first_dir);
    add(pos(first_dir), sector, (DIR << 28) | dirs++);
    next_dir = first_dir;
    out.min_end = 0x4C;
    return tail(out);
  }

  uint8_t difat(Bytes reg, uint32_t kind, uint32_t ordinal) {
    size_t entries = reg.size() / 4;
    if (entries == 0) return BLOCK_BAD;
    for (size_t i = 0; i < entries; ++i) {
      uint32_t v = bytes::le32(reg, 4 * i) & 0xFFFFFF;
      if (v == END_OF_CHAIN || v == FREE || v >= limit) continue;
      cover(v);
      if (kind == DIFAT && i == entries - 1) {
        add(pos(v), sector, (DIFAT << 28) | (ordinal + uint32_t(i)));
        break;
      }
      add(pos(v), sector, (FAT << 28) | (ordinal + uint32_t(i)));
    }
    return BLOCK_COMPLETE;
  }

  uint8_t fat(BlockOut& out, Bytes reg, uint32_t k, uint64_t off) {
    size_t entries = reg.size() / 4;
    if (entries == 0) return BLOCK_BAD;
    uint64_t first = uint64_t(k) * (sector / 4);
    uint32_t good = 0, bad = 0;
    bool zero_seen = false;
    uint32_t prev = 0xFFFFFFFF;
    for (size_t i = 0; i < entries; ++i) {
      uint32_t v = bytes::le32(reg, 4 * i) & 0xFFFFFF;
      uint64_t s = first + i;
      if (v < 0xFFFFEF) {
        bool is_bad = v == prev || (v == 0 && zero_seen) || v >= limit;
        (is_bad ? bad : good)++;
        zero_seen |= v == 0;
      }
      prev = v;
      if (v == FREE || s >= 0xFFFFFF) continue;
      cover(static_cast<uint32_t>(s));
      if (s == next_dir && next_dir != 0xFFFFFFFF) {
        next_dir = 0xFFFFFFFF;
        if (v < 0xFFFFF0 && v <= limit) {
          cover(v);
          add(pos(v), sector, (DIR << 28) | dirs++);
          next_dir = v;
        }
      }
    }
    if ((good && !bad) || good > 16 * bad) {
      out.min_end = off + reg.size();
    } else if (bad && good < 4 * bad) {
      return BLOCK_BAD;
    }
    return BLOCK_COMPLETE;
  }

  uint8_t dir(BlockOut& out, Bytes reg, uint64_t off) {
    uint32_t good = 0, bad = 0;
    for (size_t e = 0; e + 128 <= reg.size(); e += 128) {
      Bytes d = reg.subspan(e, 128);
      uint8_t type = d[0x42];
      if (type == 0 || type == 5 || type == 1) continue;
      uint16_t nlen = bytes::le16(d, 0x40);
      bool is_bad = type > 5 || nlen > 64;
      uint32_t child = bytes::le32(d, 0x4C);
      if (!is_bad && child != 0 && child != 0xFFFFFFFF) continue;
      if (!is_bad) {
        uint64_t start = bytes::le32(d, 0x74), size = bytes::le32(d, 0x78);
        is_bad = size > (uint64_t(limit) + 1) * sector || (start >= limit && size >= cutoff);
      }
      (is_bad ? bad : good)++;
      std::u16string name;
      for (size_t i = 0; i + 1 < std::min<size_t>(nlen, 64); i += 2) {
        char16_t u = static_cast<char16_t>(bytes::le16(d, i));
        if (u == 0) break;
        name += u;
      }
      for (const auto& row : NAMES)
        if (name == row.name && row.priority > best) {
          out.type_code = row.code;
          best = row.priority;
        }
    }
    if (bad && !good) return BLOCK_BAD;
    if (good && !bad) out.min_end = off + reg.size() / 128 * 128;
    return BLOCK_COMPLETE;
  }

  // Moves to the next scheduled region, or ends after the highest used sector.
  uint8_t tail(BlockOut& out) {
    auto it = std::upper_bound(schedule.begin(), schedule.end(), current,
                               [](uint64_t v, const Region& r) { return v < r.start; });
    if (it != schedule.end()) {
      out.block_end = it->start - current;
      current = it->start;
      return BLOCK_COMPLETE;
    }
    uint64_t end = (uint64_t(used) + 1) * sector;
    out.expected_end = end > current ? end - current : 1;
    out.block_end = out.expected_end;
    return BLOCK_LAST;
  }
};

}  // namespace

std::unique_ptr<FtParser> new_ole() { return std::make_unique<BlockAdapter<Ole>>(Ole{}); }

}  // namespace quorlin::scan::ftscan::ole
