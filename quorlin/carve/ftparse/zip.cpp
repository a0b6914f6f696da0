// ZIP: local file headers with their data, central-directory headers, the
// 64-bit end record with its locator and the end record, walked from the
// first record; entry names refine the
// archive to the office document, OpenDocument file, iWork document or app
// package they show.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftparse/parsers.hpp"

namespace quorlin::scan::ftscan::zip {

namespace {

using Bytes = std::span<const uint8_t>;
using filetypes::code;
using namespace png;

constexpr uint64_t IOS_PAYLOAD = 0x1000000;

struct NameRow {
  uint64_t bit;
  std::string_view prefix;
};
constexpr NameRow NAMES[] = {
    {0x1, "[Content_Types].xml"}, {0x2, "_rels/.rels"},     {0x4, "docProps/app.xml"},
    {0x8, "docProps/core.xml"},   {0x10, "word/"},          {0x20, "ppt/"},
    {0x40, "xl/"},                {0x80, "template/database/"}, {0x100, "buildVersionHistory.plist"},
    {0x200, "QuickLook/"},        {0x400, "index.xml"},     {0x800, "index.apxl"},
    {0x1000, "QuickLook/Preview.pdf"}, {0x10000, "content.xml"}, {0x20000, "mimetype"},
    {0x40000, "settings.xml"},    {0x80000, "META-INF/manifest.xml"}, {0x100000, "database/"},
    {0x200000, "manifest.rdf"},   {IOS_PAYLOAD, ""},        {0x2000000, "AndroidManifest.xml"},
    {0x4000000, "classes.dex"},   {0x8000000, "resources.arsc"},
};

constexpr uint64_t OOXML = 0x1 | 0x2 | 0x4 | 0x8;
constexpr uint64_t ODF = 0x10000 | 0x20000 | 0x40000 | 0x80000;
constexpr uint64_t IWORK = 0x100 | 0x200;

struct Rule {
  uint64_t bits;
  uint32_t code;
};
constexpr Rule RULES[] = {
    {0x2000000 | 0x8000000, code("KAGE")}, {0x2000000 | 0x4000000, code("KAGE")},
    {IOS_PAYLOAD, code("KAGF")},           {ODF | 0x200000, code("ITER")},
    {ODF | 0x100000, code("BASE")},        {ODF, code("_DOC")},
    {IWORK | 0x400 | 0x1000, code("AGES")}, {IWORK | 0x800, code("NOTF")},
    {IWORK | 0x400, code("BERS")},         {IWORK, code("WORK")},
    {OOXML | 0x80, code("_XMP")},          {OOXML | 0x40, code("_XMM")},
    {OOXML | 0x20, code("_XMO")},          {OOXML | 0x10, code("_XMN")},
    {OOXML, code("_XML")},
};

bool ios_payload(std::string_view name) {
  return name.size() >= 14 && name.starts_with("Payload/") && name.find(".app/", 9) != std::string_view::npos;
}

constexpr uint8_t DD_SIG[] = {0x50, 0x4B, 0x07, 0x08};

// The 64-bit end record: its size field counts what follows the first 12
// bytes, at least the 44 bytes of its fixed part; anything past 1 MiB is
// no end record a writer makes.
constexpr uint64_t Z64_END_MIN = 44;
constexpr uint64_t Z64_END_MAX = uint64_t{1} << 20;
constexpr uint64_t Z64_LOCATOR = 20;

struct Sizes {
  uint64_t compressed;
  bool zip64;  // the header has a 64-bit sizes field: its descriptor holds 64-bit sizes
};

// The compressed size of a local entry. A 32-bit field of all ones takes
// its value from the 64-bit sizes extra field, which in a local header
// holds the uncompressed size and then the compressed size (a writer that
// stores only the fields it must leaves out the uncompressed one when that
// fits).
Sizes local_sizes(Bytes header, Bytes extra) {
  Sizes s{bytes::le32(header, 18), false};
  for (uint64_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = bytes::le16(extra, at), len = bytes::le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      s.zip64 = true;
      if (s.compressed == 0xFFFFFFFF) {
        const uint64_t field = bytes::le32(header, 22) == 0xFFFFFFFF || len >= 16 ? 8 : 0;
        if (field + 8 <= len) s.compressed = bytes::le64(extra, at + 4 + field);
      }
      break;
    }
    at += 4 + len;
  }
  return s;
}

struct Inner {
  uint64_t seen = 0;
  uint32_t stage = 0;      // 0 nothing yet, 1 local headers, 2 central directory, 3 end record
  uint32_t z64 = 0;        // 1 the 64-bit end record read, 2 its locator too
  uint64_t dd_start = 0;   // data start of the entry whose descriptor is searched; 0 for none
  bool dd_wide = false;    // the descriptor searched holds 64-bit sizes
  uint32_t dd_count = 0;   // signature bytes matched
  uint64_t dd_sig = 0;     // where the matched signature begins, from the local header

  void names(BlockOut& out, std::string_view name) {
    for (const auto& row : NAMES) {
      if (seen & row.bit) continue;
      bool hit = row.bit == IOS_PAYLOAD ? ios_payload(name) : name.starts_with(row.prefix);
      if (!hit) continue;
      seen |= row.bit;
      for (const auto& r : RULES)
        if ((seen & r.bits) == r.bits) {
          out.type_code = r.code;
          break;
        }
      return;
    }
  }

  uint8_t actual_parse(BlockOut& out, uint64_t q, Bytes b) {
    size_t n = b.size();
    if (n < 4) return BLOCK_NEED;
    if (dd_start != 0) {
      if (q <= 0x20000000 && stage == 1) return dd_scan(out, q, b);
      dd_start = 0;
      return BLOCK_BAD;
    }
    switch (bytes::le32(b, 0)) {
      case 0x02014B50: {
        if (stage > 2 || z64 != 0) return BLOCK_BAD;
        stage = 2;
        if (n < 46) return BLOCK_NEED;
        out.min_end = 46;
        out.block_end = out.expected_end =
            46 + uint64_t(bytes::le16(b, 28)) + bytes::le16(b, 30) + bytes::le16(b, 32);
        return BLOCK_COMPLETE;
      }
      case 0x04034B50: {
        if (q != 0 || stage > 1) return BLOCK_BAD;
        stage = 1;
        uint64_t nl = bytes::le16(b, 26), xl = bytes::le16(b, 28);
        if (n < 30 || n < 30 + nl + xl) return BLOCK_NEED;
        std::string_view name(reinterpret_cast<const char*>(b.data() + 30), nl);
        names(out, name);
        uint64_t data = 30 + nl + xl;
        const Sizes sizes = local_sizes(b, b.subspan(30 + nl, xl));
        if (bytes::le16(b, 6) & 0x8) {
          dd_count = 0;
          dd_start = data;
          dd_wide = sizes.zip64;
          return dd_scan(out, q, b);
        }
        const uint64_t c = sizes.compressed;
        if (name == "docProps/core.xml" && c <= 4095 && bytes::le32(b, 22) <= 4095 && n < data + c &&
            bytes::le16(b, 8) == 8)
          return BLOCK_NEED;
        // 64-bit sum: an entry of nearly 4 GiB, or a 64-bit size, must
        // not wrap to a short end.
        out.min_end = data;
        out.block_end = out.expected_end = arith::sat_add(data, c);
        return BLOCK_COMPLETE;
      }
      case 0x06064B50: {
        // The 64-bit end record follows the central directory (or an
        // archive's last entry when it has none).
        if (stage == 0 || stage > 2 || z64 != 0) return BLOCK_BAD;
        stage = 2;
        z64 = 1;
        if (n < 12) return BLOCK_NEED;
        const uint64_t size = bytes::le64(b, 4);
        if (size < Z64_END_MIN || size > Z64_END_MAX) return BLOCK_BAD;
        out.min_end = out.block_end = out.expected_end = 12 + size;
        return BLOCK_COMPLETE;
      }
      case 0x07064B50: {
        if (z64 != 1) return BLOCK_BAD;
        z64 = 2;
        if (n < Z64_LOCATOR) return BLOCK_NEED;
        out.min_end = out.block_end = out.expected_end = Z64_LOCATOR;
        return BLOCK_COMPLETE;
      }
      case 0x06054B50: {
        if (stage == 3) return BLOCK_BAD;
        stage = 3;
        if (n < 22) return BLOCK_NEED;
        out.min_end = out.block_end = out.expected_end = 22 + uint64_t(bytes::le16(b, 20));
        return BLOCK_LAST;
      }
      default:
        return BLOCK_BAD;
    }
  }

  // The search for the data descriptor that follows a streamed entry.
  uint8_t dd_scan(BlockOut& out, uint64_t q, Bytes b) {
    size_t n = b.size();
    size_t i = 0;
    if (dd_count == 4) {
      // The signature was found before; its descriptor was not all there.
      i = static_cast<size_t>(dd_sig + 4 - q);
    } else {
      if (dd_start > q) i = static_cast<size_t>(dd_start - q);
      while (i < n && dd_count < 4) {
        if (dd_count == 0 && b[i] != DD_SIG[0]) {
          // Outside a signature only its first byte matters: go straight
          // to the next one (an entry's data is most of an archive).
          const void* f = std::memchr(b.data() + i, DD_SIG[0], n - i);
          if (!f) {
            i = n;
            break;
          }
          i = static_cast<size_t>(static_cast<const uint8_t*>(f) - b.data());
        }
        if (b[i] == DD_SIG[dd_count])
          ++dd_count;
        else
          dd_count = b[i] == DD_SIG[0] ? 1 : 0;  // every position may begin a signature
        ++i;
      }
      if (dd_count < 4) {
        out.block_end = q + n;
        return BLOCK_TAKEN;
      }
      dd_sig = q + i - 4;
    }
    // CRC-32, then the compressed and uncompressed sizes: 32-bit each, or
    // 64-bit each after a header with a 64-bit sizes field.
    const uint64_t body = dd_wide ? 20 : 12;
    if (n - i < body) return BLOCK_NEED;
    const uint64_t csize = dd_wide ? bytes::le64(b, i + 4) : bytes::le32(b, i + 4);
    uint64_t start = dd_start;
    dd_start = 0;
    dd_count = 0;
    if (arith::sat_add(start, csize) != dd_sig) return BLOCK_BAD;
    out.min_end = out.block_end = out.expected_end = dd_sig + 4 + body;
    return BLOCK_COMPLETE;
  }
};

class Zip : public BlockAdapter<Inner> {
 public:
  Zip() : BlockAdapter<Inner>(Inner{}) {}
};

}  // namespace

std::unique_ptr<FtParser> new_zip() { return std::make_unique<Zip>(); }

}  // namespace quorlin::scan::ftscan::zip
