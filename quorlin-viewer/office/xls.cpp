// Excel binary workbooks (BIFF5 and BIFF8): sheet names, fonts, cell
// formats, the palette, shared strings and the cell records of each sheet.
#include <array>
#include <bit>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "quorlin-viewer/office/le.hpp"
#include "quorlin-viewer/office/ole.hpp"
#include "quorlin-viewer/office/sheet.hpp"
#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

// These bound what one workbook can make the reader keep: FONT and XF records past their limit are
// ignored, and a larger shared string count is cut down to its limit.
constexpr size_t MAX_FONTS = 65'536, MAX_XFS = 65'536, MAX_STRINGS = 1'048'576;
// Substreams (embedded charts) nest at most this deep inside a sheet.
constexpr int MAX_NESTING = 64;


double f64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = static_cast<uint64_t>(le32(b, at)) | (static_cast<uint64_t>(le32(b, at + 4)) << 32);
  return std::bit_cast<double>(v);
}

// Bit 1 picks a signed 30-bit integer over the top 30 bits of a double, and bit 0 divides by 100.
// So 49383 is 12345 * 4 + 3 and gives 12345 / 100 = 123.45, while 0x3FF00000 gives 1.0.
double rk(uint32_t v) {
  double d = (v & 2) ? static_cast<double>(static_cast<int32_t>(v) >> 2)
                     : std::bit_cast<double>(static_cast<uint64_t>(v & 0xFFFFFFFCu) << 32);
  return (v & 1) ? d / 100 : d;
}

struct Font {
  float size = 200;
  bool bold = false, italic = false;
  // Any colour index of 64 or more, like this default, leaves the text colour unset in styles().
  uint16_t colour = 0x7FFF;
};
struct Xf {
  uint16_t font = 0, align = 0;
  uint32_t pattern = 0;
  uint16_t fill = 0;
};

// The bytes of an SST and its CONTINUE records, read across their borders.
class Segs {
 public:
  explicit Segs(std::vector<std::span<const uint8_t>> segs) : segs_(std::move(segs)) {}
  // Crosses a segment border without expecting an option byte, so it suits lengths, formatting
  // runs and extension data but not the start of a character.
  std::optional<uint8_t> byte() {
    if (!advance(false)) return std::nullopt;
    return segs_[i_][pos_++];
  }
  // A character: at a segment border the next segment starts with a new
  // option byte, whose bit 0 is the width from there on.
  std::optional<char32_t> character(bool& wide) {
    if (pos_ >= cur().size()) {
      if (!advance(true)) return std::nullopt;
      // advance(true) stops only on a non-empty segment, so this byte exists. The new width goes
      // back to the caller and holds for the following characters too.
      wide = segs_[i_][pos_++] & 1;
      if (!advance(false)) return std::nullopt;
    }
    auto lo = byte();
    if (!lo) return std::nullopt;
    if (!wide) return static_cast<char32_t>(*lo);
    auto hi = byte();
    if (!hi) return std::nullopt;
    uint32_t u = *lo | (*hi << 8);
    // Surrogates are not code points, so each such unit becomes U+FFFD; a pair gives two of them.
    return (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(u);
  }

 private:
  std::span<const uint8_t> cur() const { return i_ < segs_.size() ? segs_[i_] : std::span<const uint8_t>{}; }
  // Moves to the next non-empty segment when the current one is used up
  // (always when `force`); false when none is left.
  bool advance(bool force) {
    // Past the last segment cur() is empty, so further reads keep failing instead of indexing
    // segs_.
    if (!force && pos_ < cur().size()) return true;
    do {
      ++i_;
      pos_ = 0;
    } while (i_ < segs_.size() && segs_[i_].empty());
    return i_ < segs_.size();
  }
  std::vector<std::span<const uint8_t>> segs_;
  size_t i_ = 0, pos_ = 0;
};

// Strings are found only by walking the ones before them, so the first cut one ends the list.
// Those already read keep their positions, which the cells use as indexes.
std::vector<std::string> read_sst(std::span<const uint8_t> sst, const std::vector<std::span<const uint8_t>>& conts) {
  std::vector<std::string> out;
  if (sst.size() < 8) return out;
  std::vector<std::span<const uint8_t>> segs{sst.subspan(8)};
  segs.insert(segs.end(), conts.begin(), conts.end());
  // Start before the first segment so that the first read moves into it.
  segs.insert(segs.begin(), std::span<const uint8_t>{});
  Segs s(std::move(segs));
  uint32_t n = std::min<uint32_t>(le32(sst, 4), MAX_STRINGS);
  auto u16s = [&]() -> std::optional<uint32_t> {
    // The two declarators run left to right, which makes the first byte the low one.
    auto a = s.byte(), b = s.byte();
    if (!a || !b) return std::nullopt;
    return *a | (*b << 8);
  };
  for (uint32_t k = 0; k < n; ++k) {
    auto count = u16s();
    auto opt = s.byte();
    if (!count || !opt) break;
    // With 64 bits, four bytes per run plus a 32-bit extension length cannot overflow.
    uint64_t runs = 0, ext = 0;
    if (*opt & 8) {
      auto r = u16s();
      if (!r) break;
      runs = 4ull * *r;
    }
    if (*opt & 4) {
      auto lo = u16s(), hi = u16s();
      if (!lo || !hi) break;
      ext = *lo | (static_cast<uint64_t>(*hi) << 16);
    }
    bool wide = *opt & 1;
    std::string text;
    bool ok = true;
    for (uint32_t c = 0; c < *count && ok; ++c) {
      auto ch = s.character(wide);
      if (!ch) ok = false;
      else append_utf8(text, *ch);
    }
    // Runs and extension data follow the characters and must be consumed, or the next string would
    // start in the middle of them.
    for (uint64_t i = 0; i < runs + ext && ok; ++i) ok = s.byte().has_value();
    if (!ok) break;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// Splits the stream into records, then walks them once, filling workbook-wide tables and the open
// sheet's cells. Each sheet is turned into blocks at its EOF record. None is returned only when
// neither stream exists; a workbook without cells gives an empty list.
std::optional<Blocks> xls(const CompoundFile& cf) {
  auto stream = cf.stream("Workbook");
  if (!stream) stream = cf.stream("Book");
  if (!stream) return std::nullopt;
  std::span<const uint8_t> w = *stream;
  std::optional<Decoder> dec;
  // A version of 0x0500 in the first record means BIFF5, whose strings are in a code page. Whether
  // dec is set also picks the XF layout below.
  if (w.size() >= 6 && le16(w, 4) == 0x0500) dec = Decoder("windows-1252");
  // The record list.
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> recs;
  // The records are views into the stream. Listing them first lets the SST case look ahead to its
  // CONTINUE records; a record that runs past the end stops the list.
  for (size_t at = 0; at + 4 <= w.size();) {
    uint16_t type = le16(w, at), size = le16(w, at + 2);
    if (at + 4 + size > w.size()) break;
    recs.emplace_back(type, w.subspan(at + 4, size));
    at += 4 + size;
  }
  std::vector<std::string> names, strings;
  std::vector<Font> fonts;
  std::vector<Xf> xfs;
  std::array<Rgb, 64> pal = palette();
  Blocks out;
  std::optional<CellMap> map;
  std::vector<Merge> merges;
  // k is the open sheet's index into names, and bofs counts the sheets begun so far.
  uint32_t k = 0, bofs = 0;
  int nested = 0;
  bool in_sheet = false;
  // Row, column and format of a formula whose text result comes in a later record.
  std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> pending;
  auto styles = [&] {
    std::vector<CellStyle> st;
    for (const Xf& x : xfs) {
      CellStyle c;
      // Font index 4 is never used in this format, so higher indexes lie one above the record's
      // position: 5 means fonts[4], while 3 still means fonts[3].
      size_t f = x.font >= 4 ? x.font - 1u : x.font;
      if (f < fonts.size()) {
        c.size = fonts[f].size;
        c.bold = fonts[f].bold;
        c.italic = fonts[f].italic;
        if (fonts[f].colour < 64) c.color = pal[fonts[f].colour];
      }
      if (x.pattern != 0 && x.fill < 64) c.fill = pal[x.fill];
      c.align = x.align == 2 ? ALIGN_CENTRE : x.align == 3 ? ALIGN_RIGHT : ALIGN_LEFT;
      st.push_back(c);
    }
    return st;
  };
  for (size_t r = 0; r < recs.size(); ++r) {
    auto [type, d] = recs[r];
    // EOF drops the map, so it is made anew here; set() and the EOF case dereference it unchecked.
    if (!map) map = CellMap{};
    if (nested > 0) {
      if (type == 0x0809 && nested < MAX_NESTING) ++nested;
      if (type == 0x000A) --nested;
      continue;
    }
    // These mean row, column and format only in cell records, whose cases check the size before
    // using them.
    uint32_t row = le16(d, 0), col = le16(d, 2), xf = d.size() >= 6 ? le16(d, 4) : 0;
    auto set = [&](uint32_t rr, uint32_t cc, std::string text, uint32_t x) {
      if (rr < MAX_SHEET_ROWS && cc < MAX_SHEET_COLS) (*map)[{rr, cc}] = {std::move(text), x};
    };
    switch (type) {
      case 0x0809:
        // The workbook globals are not a sheet: they must not use up a sheet index, or every name
        // would move by one.
        if (d.size() >= 4 && le16(d, 2) == 0x0005) break;
        if (in_sheet) {
          // A substream (an embedded chart) inside the open sheet: its
          // records up to its own EOF are passed over.
          nested = 1;
          break;
        }
        in_sheet = true;
        k = bofs++;
        map = CellMap{};
        merges.clear();
        break;
      case 0x000A:
        // Heading and grid go in together or not at all, so room for two is required. A sheet
        // without cells adds nothing.
        if (!map->empty() && out.size() + 2 <= MAX_BLOCKS) {
          out.push_back({Block::Heading{k < names.size() ? names[k] : fmt::format("Sheet{}", k + 1)}});
          out.push_back({Block::Sheet{sheet_rows(*map, styles(), merges)}});
        }
        map.reset();
        in_sheet = false;
        break;
      case 0x0085:
        // A record too short for a name still adds an empty one, which keeps later names level
        // with their sheets.
        names.push_back(d.size() >= 6 ? xl_string(d.subspan(6), false, dec ? &*dec : nullptr).value_or("") : "");
        break;
      case 0x0042:
        if (dec) {
          if (d.size() >= 2) dec = codepage(le16(d, 0));
          else dec.reset();
        }
        break;
      case 0x0031:
        if (fonts.size() < MAX_FONTS) {
          Font f;
          // Heights are stored in twentieths of a point, so 220 gives 11.
          if (d.size() >= 2) f.size = static_cast<float>(le16(d, 0)) / 20;
          else f.size = 200;
          f.italic = d.size() >= 4 && (le16(d, 2) & 2);
          f.colour = d.size() >= 6 ? le16(d, 4) : 0x7FFF;
          f.bold = d.size() >= 8 && le16(d, 6) > 699;
          fonts.push_back(f);
        }
        break;
      case 0x00E0:
        if (xfs.size() < MAX_XFS) {
          Xf x;
          x.font = le16(d, 0);
          x.align = le16(d, 6) & 7;
          // BIFF8 keeps the pattern in the top six bits at offset 14 and the colour at 18. BIFF5
          // packs both into one value: 0x0001000D gives pattern 1 and colour 13.
          if (!dec) {
            x.pattern = le32(d, 14) >> 26;
            x.fill = le16(d, 18) & 0x7F;
          } else if (d.size() >= 12) {
            uint32_t v = le32(d, 8);
            x.pattern = (v >> 16) & 0x3F;
            x.fill = v & 0x7F;
          }
          xfs.push_back(x);
        }
        break;
      case 0x0092:
        if (d.size() >= 2) {
          uint32_t n = le16(d, 0);
          // The file's entries replace indexes 8 to 63, four bytes each with the last unused;
          // entry 0 sets pal[8] from bytes 2 to 4.
          for (uint32_t i = 0; i < n && 8 + i < 64 && 2 + 4 * i + 4 <= d.size(); ++i) {
            pal[8 + i] = Rgb{d[2 + 4 * i], d[3 + 4 * i], d[4 + 4 * i]};
          }
        }
        break;
      case 0x00FC: {
        std::vector<std::span<const uint8_t>> conts;
        for (size_t c = r + 1; c < recs.size() && recs[c].first == 0x003C; ++c) conts.push_back(recs[c].second);
        strings = read_sst(d, conts);
        break;
      }
      case 0x00FD:
        if (d.size() >= 10) {
          // An index past the list still stores an empty cell, so its format shows.
          uint32_t i = le32(d, 6);
          set(row, col, i < strings.size() ? strings[i] : std::string{}, xf);
        }
        break;
      case 0x0204:
        if (d.size() >= 6) {
          if (auto s = xl_string(d.subspan(6), true, dec ? &*dec : nullptr)) set(row, col, *s, xf);
        }
        break;
      case 0x0203:
        if (d.size() >= 14) set(row, col, number_text(f64(d, 6)), xf);
        break;
      case 0x027E:
        if (d.size() >= 10) set(row, col, number_text(rk(le32(d, 6))), xf);
        break;
      case 0x00BD:
        if (d.size() >= 6) {
          // Each cell takes six bytes, format then RK value, between the four-byte start and the
          // two-byte last column. A size of 18 gives (18 - 6) / 6 = 2 cells, at offsets 4 and 10.
          size_t n = (d.size() - 6) / 6;
          for (size_t i = 0; i < n; ++i) set(row, col + static_cast<uint32_t>(i), number_text(rk(le32(d, 4 + 6 * i + 2))), le16(d, 4 + 6 * i));
        }
        break;
      case 0x0201:
        if (d.size() >= 4) set(row, col, {}, xf);
        break;
      case 0x00BE:
        if (d.size() >= 8) {
          // Here a cell is only a two-byte format, and an odd trailing byte is ignored: size 12
          // gives 3 cells, at 4, 6 and 8.
          size_t n = ((d.size() & ~size_t{1}) - 6) / 2;
          for (size_t i = 0; i < n; ++i) set(row, col + static_cast<uint32_t>(i), {}, le16(d, 4 + 2 * i));
        }
        break;
      case 0x0006:
        if (d.size() >= 14) {
          // 0xFFFF in the top two bytes of the result marks it as no number. Kind 0 is text that
          // follows in a 0x0207 record; other kinds store no cell.
          if (le16(d, 12) == 0xFFFF) {
            pending.reset();
            if (d[6] == 0) pending = std::tuple{row, col, xf};
          } else {
            set(row, col, number_text(f64(d, 6)), xf);
          }
        }
        break;
      case 0x0207: {
        auto s = xl_string(d, true, dec ? &*dec : nullptr);
        if (pending && s) set(std::get<0>(*pending), std::get<1>(*pending), *s, std::get<2>(*pending));
        // Cleared even when the text is unreadable, so that a later string cannot land in this
        // cell.
        pending.reset();
        break;
      }
      case 0x00E5:
        if (d.size() >= 2) {
          uint32_t n = le16(d, 0);
          for (uint32_t i = 0; i < n && 2 + 8 * i + 8 <= d.size(); ++i) {
            size_t at = 2 + 8 * i;
            if (merges.size() < MAX_STYLE_ENTRIES) merges.push_back({le16(d, at), le16(d, at + 2), le16(d, at + 4), le16(d, at + 6)});
          }
        }
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace quorlin_viewer::office
