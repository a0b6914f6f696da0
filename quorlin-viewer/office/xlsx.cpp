// Zipped-XML spreadsheets: shared strings, workbook, number formats, theme
// colours and styles, then each sheet's cells, merged areas and pictures.
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quorlin-viewer/office/package.hpp"
#include "quorlin-viewer/office/sheet.hpp"
#include "quorlin-viewer/office/xlsx_styles.hpp"
#include "quorlin-viewer/office/xml.hpp"

namespace quorlin_viewer::office {
namespace {

// Shared strings and drawing references stop growing here.
constexpr size_t MAX_SHARED = 4'194'304;
constexpr size_t MAX_DRAWINGS = 65'536;

// Gives one string per si element, joining the t runs inside it and leaving out phonetic text in
// rPh. Cells refer to strings by position, so even an empty one must take its place.
std::vector<std::string> shared_strings(const Archive& a) {
  std::vector<std::string> out;
  auto bytes = zip_read_or_empty(a, "xl/sharedStrings.xml");
  XmlReader r(bytes);
  bool in_t = false, in_rph = false;
  std::string cur;
  while (auto e = r.next()) {
    // A reference event's name is an entity such as amp, which must not be taken for an element
    // name.
    std::string_view n = e->kind == Ev::Ref ? std::string_view{} : e->local();
    switch (e->kind) {
      case Ev::Start:
        if (n == "t") in_t = true;
        else if (n == "rPh") in_rph = true;
        break;
      case Ev::End:
        if (n == "t") in_t = false;
        else if (n == "rPh") in_rph = false;
        else if (n == "si" && out.size() < MAX_SHARED) out.push_back(std::exchange(cur, {}));
        break;
      case Ev::Empty:
        // A self-closed si has no End event, and without this push all later indexes would be one
        // too low.
        if (n == "si" && out.size() < MAX_SHARED) out.push_back(std::exchange(cur, {}));
        break;
      case Ev::Text:
        if (in_t && !in_rph) cur += normalise_eol(e->text);
        break;
      case Ev::Ref:
        if (in_t && !in_rph) cur += general_ref(e->name);
        break;
      case Ev::Other:
        break;
    }
  }
  return out;
}

struct Book {
  bool date1904 = false;
  std::vector<std::pair<std::string, std::string>> sheets;  // name, relationship id
};

// Keeps the sheets in workbook order. attr ignores prefixes, so "id" finds the relationship id
// under whatever prefix the file uses, while sheetId is a different name and does not match.
Book workbook(const Archive& a) {
  Book b;
  auto bytes = zip_read_or_empty(a, "xl/workbook.xml");
  XmlReader r(bytes);
  while (auto e = r.next()) {
    if (!e->element()) continue;
    if (e->local() == "workbookPr") {
      auto v = attr(*e, "date1904");
      b.date1904 = v == "true" || v == "1";
    } else if (e->local() == "sheet" && b.sheets.size() < MAX_STYLE_ENTRIES) {
      b.sheets.emplace_back(attr(*e, "name").value_or(""), attr(*e, "id").value_or(""));
    }
  }
  return b;
}

struct SheetData {
  CellMap cells;
  std::vector<Merge> merges;
  // Relationship ids of the sheet part, not paths; sheet_pictures resolves them.
  std::vector<std::string> drawings;
};

// Turns a raw value into display text by cell type. With type "s", the value "3" is an index and
// gives strings[3], or empty text when out of range. A date that does not parse keeps its raw
// text, and types not handled here, such as inline strings, pass through unchanged.
std::string shown(std::string_view type, const std::string& value, bool date, bool date1904,
                  const std::vector<std::string>& strings) {
  if (type.empty() || type == "n") {
    if (!date) return value;
    auto v = parse_f64(trim(value));
    return v ? date_text(*v, date1904) : value;
  }
  if (type == "b") return trim(value) == "1" ? "TRUE" : "FALSE";
  if (type == "s") {
    auto i = parse_u64(trim(value));
    return i && *i < strings.size() ? strings[*i] : std::string{};
  }
  return value;
}

// row and col form a zero-based cursor. Explicit references move it, and store() steps it one
// column on, so cells and rows without a reference follow their predecessor.
SheetData read_sheet(std::span<const uint8_t> xml, const Styles& st, bool date1904,
                     const std::vector<std::string>& strings) {
  SheetData d;
  uint32_t row = 0, col = 0;
  std::optional<uint32_t> last_row;
  std::string type, value;
  uint32_t style = 0;
  bool date = false, in_value = false;
  auto store = [&](std::string text) {
    // Cells outside the grid's limits would be dropped by the grid builder;
    // they are not kept at all.
    if (row < MAX_SHEET_ROWS && col < MAX_SHEET_COLS) d.cells[{row, col}] = {std::move(text), style};
    // Stops at the largest value, as wrapping to 0 would put later cells back at the start of the
    // row.
    if (col < 0xFFFFFFFFu) ++col;
  };
  auto cell_start = [&](const Event& e) {
    if (auto r = attr(e, "r")) {
      // An unreadable reference leaves the cursor where it is, so the cell takes the next place in
      // the row.
      if (auto ref = cell_ref(*r)) std::tie(row, col) = *ref;
    }
    type = attr(e, "t").value_or("");
    auto s = attr(e, "s");
    auto si = s ? parse_u32(*s) : std::nullopt;
    style = si.value_or(0);
    date = style < st.date_flags.size() && st.date_flags[style];
    // Otherwise a cell without a value would show the text of the one before it.
    value.clear();
  };
  XmlReader r(xml);
  while (auto e = r.next()) {
    std::string_view n = e->kind == Ev::Ref ? std::string_view{} : e->local();
    if (e->element() && n == "row") {
      auto v = attr(*e, "r");
      auto rn = v ? parse_u32(*v) : std::nullopt;
      // Row numbers in the file start at 1, so "5" becomes row 4; a stated 0 is taken as the first
      // row.
      if (rn) row = *rn == 0 ? 0 : *rn - 1;
      else row = last_row ? *last_row + 1 : 0;
      last_row = row;
      col = 0;
    } else if (e->kind == Ev::Start && n == "c") {
      cell_start(*e);
    } else if (e->kind == Ev::Empty && n == "c") {
      cell_start(*e);
      // An empty cell is stored too, since it may still carry a fill from its format.
      store({});
    } else if (e->kind == Ev::Start && (n == "v" || n == "t")) {
      in_value = true;
    } else if (e->kind == Ev::End && (n == "v" || n == "t")) {
      in_value = false;
    } else if (e->kind == Ev::End && n == "c") {
      store(shown(type, value, date, date1904, strings));
    } else if (e->kind == Ev::Text && in_value) {
      value += normalise_eol(e->text);
    } else if (e->kind == Ev::Ref && in_value) {
      value += general_ref(e->name);
    } else if (e->element() && n == "drawing") {
      if (auto id = rel_attr(*e, "id"); id && d.drawings.size() < MAX_DRAWINGS) d.drawings.push_back(*id);
    } else if (e->element() && n == "mergeCell") {
      auto ref = attr(*e, "ref").value_or("");
      size_t colon = ref.find(':');
      if (colon == std::string::npos) continue;
      auto a = cell_ref(std::string_view(ref).substr(0, colon));
      auto b = cell_ref(std::string_view(ref).substr(colon + 1));
      // Merge holds first row, last row, first column, last column, so the two corners are
      // interleaved here.
      if (a && b && d.merges.size() < MAX_STYLE_ENTRIES) d.merges.push_back({a->first, b->first, a->second, b->second});
    }
  }
  return d;
}

// Follows two steps of relationships: from the sheet to its drawing parts, then from each drawing
// to the pictures its blip elements embed. An id that does not resolve is passed over. The cache
// comes from the caller and is shared by all sheets.
void sheet_pictures(const Archive& a, const std::string& part, const SheetData& d, Blocks& out, PicCache& cache) {
  if (d.drawings.empty()) return;
  RelMap map = rels(a, part);
  for (const auto& id : d.drawings) {
    auto it = map.find(id);
    if (it == map.end()) continue;
    RelMap dmap = rels(a, it->second);
    auto bytes = zip_read_or_empty(a, it->second);
    XmlReader r(bytes);
    std::vector<std::string> embeds;
    while (auto e = r.next()) {
      if (e->element() && e->local() == "blip" && embeds.size() < MAX_BLOCKS) {
        if (auto em = rel_attr(*e, "embed")) embeds.push_back(*em);
      }
    }
    for (const auto& em : embeds) {
      if (out.size() >= MAX_BLOCKS) return;
      if (auto p = related_pic(a, dmap, em, cache)) out.push_back({Block::Image{std::move(*p)}});
    }
  }
}

}  // namespace

// Shared strings, the date system and styles are loaded first because every sheet needs them. Each
// sheet then adds its heading, its grid if not empty, and its pictures.
void xlsx(const Archive& a, Blocks& out) {
  auto strings = shared_strings(a);
  Book book = workbook(a);
  std::vector<std::pair<std::string, std::string>> to_read;
  RelMap map = rels(a, "xl/workbook.xml");
  for (const auto& [name, id] : book.sheets) {
    if (auto it = map.find(id); it != map.end()) to_read.emplace_back(name, it->second);
  }
  // When no listed sheet resolves through the relationships, the worksheet parts are taken in the
  // order numbered() gives and matched with the listed names by position. Parts beyond the list
  // are called by number, such as Sheet3.
  if (to_read.empty()) {
    auto parts = numbered(a, "xl/worksheets/sheet");
    for (size_t i = 0; i < parts.size(); ++i) {
      std::string name = i < book.sheets.size() ? book.sheets[i].first : fmt::format("Sheet{}", i + 1);
      to_read.emplace_back(std::move(name), parts[i]);
    }
  }
  Styles st = xlsx_styles(zip_read_or_empty(a, "xl/styles.xml"), zip_read_or_empty(a, "xl/theme/theme1.xml"));
  PicCache cache;
  for (const auto& [name, part] : to_read) {
    if (out.size() >= MAX_BLOCKS) break;
    out.push_back({Block::Heading{name}});
    auto bytes = zip_read_or_empty(a, part);
    SheetData d = read_sheet(bytes, st, book.date1904, strings);
    // The XML and then the cells are released as soon as the next form exists, so a large sheet is
    // not held in all its forms at once. SheetData owns its strings and does not point into these
    // bytes.
    bytes = {};
    SheetRows grid = sheet_rows(d.cells, st.formats, d.merges);
    d.cells.clear();
    if (!grid.empty()) out.push_back({Block::Sheet{std::move(grid)}});
    sheet_pictures(a, part, d, out, cache);
  }
}

}  // namespace quorlin_viewer::office
