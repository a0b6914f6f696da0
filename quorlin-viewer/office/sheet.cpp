// Cell references, the grid builder, dates and the default palette.
#include "quorlin-viewer/office/sheet.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "quorlin-viewer/office/codepage.hpp"
#include "quorlin-viewer/office/xml.hpp"
#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {

// Converts spreadsheet data into what the page shows: references into zero-based positions, sparse
// cells into a grid, and numbers, dates and counted strings into text. sheet_rows() places cells
// through cell_at(), which grows the grid on demand, and then lays the merges over them.
// date_text() falls back to number_text() for values it cannot date, and that in turn uses
// plain_number() when a value is not a moderate integer. Apart from the constant palette, no state
// is kept between calls.
std::optional<std::pair<uint32_t, uint32_t>> cell_ref(std::string_view r) {
  size_t d = 0;
  while (d < r.size() && !(r[d] >= '0' && r[d] <= '9')) ++d;
  if (d == r.size() || d == 0) return std::nullopt;
  uint64_t col = 0;
  for (size_t i = 0; i < d; ++i) {
    char c = r[i];
    if (c < 'A' || c > 'Z') return std::nullopt;
    // Letters are base-26 digits from 1 to 26 without a zero. "BC12" gives 2 * 26 + 3 = 55, so the
    // result is row 11, column 54.
    col = col * 26 + static_cast<uint64_t>(c - 'A' + 1);
    // Tested at each letter, so a long run of letters cannot overflow the 64-bit value.
    if (col > 0xFFFFFFFFull) return std::nullopt;
  }
  auto row = parse_u64(r.substr(d));
  if (!row || *row < 1 || *row > 0xFFFFFFFFull || col < 1) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*row - 1), static_cast<uint32_t>(col - 1)};
}

// Returns null outside the sheet limits. Otherwise the pointer lasts only until the grid or that
// row grows, and rows end up with different lengths.
Cell* cell_at(SheetRows& grid, uint32_t row, uint32_t col) {
  if (row >= MAX_SHEET_ROWS || col >= MAX_SHEET_COLS) return nullptr;
  if (grid.size() <= row) grid.resize(row + 1);
  auto& r = grid[row];
  if (r.size() <= col) r.resize(col + 1);
  return &r[col];
}

SheetRows sheet_rows(const CellMap& cells, const std::vector<CellStyle>& formats, const std::vector<Merge>& merges) {
  SheetRows grid;
  for (const auto& [key, value] : cells) {
    Cell* c = cell_at(grid, key.first, key.second);
    if (!c) continue;
    c->text = value.first;
    // A format index past the end gets the default style.
    c->style = value.second < formats.size() ? formats[value.second] : CellStyle{};
    c->col_span = c->row_span = 0;
    c->covered = false;
  }
  uint64_t budget = MERGE_BUDGET;
  for (Merge m : merges) {
    m.last_row = std::min(m.last_row, MAX_SHEET_ROWS - 1);
    m.last_col = std::min(m.last_col, MAX_SHEET_COLS - 1);
    // Clipping can put the end before the start when a merge begins outside the limits. Dropping
    // it here keeps the unsigned subtraction below from wrapping and makes each cell_at() call
    // below return a cell.
    if (m.last_row < m.first_row || m.last_col < m.first_col) continue;
    if (m.last_row == m.first_row && m.last_col == m.first_col) continue;
    uint64_t cols = m.last_col - m.first_col + 1, rows = m.last_row - m.first_row + 1;
    // The budget bounds the total work for all merges. One that does not fit is skipped, and a
    // smaller one after it may still be applied.
    if (cols * rows > budget) continue;
    budget -= cols * rows;
    for (uint32_t r = m.first_row; r <= m.last_row; ++r) {
      // The whole block is marked and then the top left corner is cleared. B2:D3 costs 6 of the
      // budget, leaves five covered cells and gives B2 spans of 3 and 2.
      for (uint32_t c = m.first_col; c <= m.last_col; ++c) cell_at(grid, r, c)->covered = true;
    }
    Cell* tl = cell_at(grid, m.first_row, m.first_col);
    tl->covered = false;
    tl->col_span = static_cast<uint16_t>(cols);
    tl->row_span = static_cast<uint16_t>(rows);
  }
  return grid;
}

// Looks for a date or time letter outside quotes, brackets and escapes: "yyyy-mm-dd" is a date,
// while "[Red]0.00" is not, although its bracket contains a d.
bool is_date_format(std::string_view code) {
  bool quotes = false, brackets = false, escaped = false;
  for (char c : code) {
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quotes = !quotes;
    } else if (c == '[' && !quotes) {
      brackets = true;
    } else if (c == ']' && !quotes) {
      brackets = false;
    } else if (quotes || brackets) {
      continue;
    } else if (std::string_view("dmyhsDMYHS").find(c) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

namespace {

// The shortest text that reads back as the same double, without exponent.
std::string plain_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  std::string sci(buf, p);
  if (sci.find('e') == std::string::npos) return sci;
  // Expand the exponent form into plain digits.
  bool neg = sci[0] == '-';
  std::string_view s = sci;
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string mant(s.substr(0, e));
  int exp = std::stoi(std::string(s.substr(e + 1)));
  size_t dot = mant.find('.');
  std::string digits = mant;
  // point is where the decimal point falls within digits. 1.5e-07 has digits "15" and point 1 - 7
  // = -6, so six zeros follow "0." and the result is 0.00000015.
  int point = static_cast<int>(mant.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string date_text(double v, bool date1904) {
  if (std::isfinite(v) && v >= 0 && v < 3'000'000) {
    double whole = std::floor(v);
    int64_t days = static_cast<int64_t>(whole);
    int64_t secs = static_cast<int64_t>(std::round((v - whole) * 86'400.0));
    // Days are counted from 1899-12-30. Serials below 61 move up by one because the 1900 system
    // counts a 29 February 1900 that the calendar lacks: 1 is 1900-01-01, and 60 and 61 both fall
    // on 1 March. In the 1904 system serial 0 is 1904-01-01, 1462 days after the base.
    int64_t day_number = date1904 ? days + 1462 : (days < 61 ? days + 1 : days);
    using namespace std::chrono;
    year_month_day ymd{sys_days{year{1899} / December / 30} + std::chrono::days{day_number}};
    int64_t h = (secs / 3600) % 24, m = (secs / 60) % 60, s = secs % 60;
    std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // Whole days show only the date and 1.5 gives "1900-01-01 12:00:00". With day 0 a fraction is
    // a bare time, so 0.5 gives "12:00:00".
    if (days != 0) return secs == 0 ? date : fmt::format("{} {:02}:{:02}:{:02}", date, h, m, s);
    return secs == 0 ? date : fmt::format("{:02}:{:02}:{:02}", h, m, s);
  }
  return number_text(v);
}

std::string number_text(double v) {
  // Below this bound the cast to a 64-bit integer is exact, and negative zero prints as "0".
  if (std::isfinite(v) && std::fabs(v) < 1e15 && v == std::trunc(v)) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return plain_number(v);
}

const std::array<Rgb, 64>& palette() {
  static const std::array<Rgb, 64> P = {{
      {0, 0, 0},       {255, 255, 255}, {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0},
      {255, 0, 255},   {0, 255, 255},   {0, 0, 0},       {255, 255, 255}, {255, 0, 0},     {0, 255, 0},
      {0, 0, 255},     {255, 255, 0},   {255, 0, 255},   {0, 255, 255},   {128, 0, 0},     {0, 128, 0},
      {0, 0, 128},     {128, 128, 0},   {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {128, 128, 128},
      {153, 153, 255}, {153, 51, 102},  {255, 255, 204}, {204, 255, 255}, {102, 0, 102},   {255, 128, 128},
      {0, 102, 204},   {204, 204, 255}, {0, 0, 128},     {255, 0, 255},   {255, 255, 0},   {0, 255, 255},
      {128, 0, 128},   {128, 0, 0},     {0, 128, 128},   {0, 0, 255},     {0, 204, 255},   {204, 255, 255},
      {204, 255, 204}, {255, 255, 153}, {153, 204, 255}, {255, 153, 204}, {204, 153, 255}, {255, 204, 153},
      {51, 102, 255},  {51, 204, 204},  {153, 204, 0},   {255, 204, 0},   {255, 153, 0},   {255, 102, 0},
      {102, 102, 153}, {150, 150, 150}, {0, 51, 102},    {51, 153, 102},  {0, 51, 0},      {51, 51, 0},
      {153, 51, 0},    {153, 51, 102},  {51, 51, 153},   {51, 51, 51},
  }};
  return P;
}

// Reads a counted string and ignores bytes after it. The count is in bytes when a decoder is
// given; otherwise it is in characters, and an option byte follows it even when the count is 0.
std::optional<std::string> xl_string(std::span<const uint8_t> b, bool long_length, const Decoder* decoder) {
  size_t field = long_length ? 2 : 1;
  if (b.size() < field) return std::nullopt;
  size_t n = long_length ? static_cast<size_t>(b[0] | (b[1] << 8)) : b[0];
  b = b.subspan(field);
  if (decoder) {
    if (b.size() < n) return std::nullopt;
    return decoder->decode(b.first(n));
  }
  if (b.empty()) return std::nullopt;
  uint8_t opt = b[0];
  b = b.subspan(1);
  // The lowest bit selects two bytes per character, so a count of 3 needs six bytes. Without it
  // each byte is a code point.
  if (opt & 1) {
    if (b.size() < 2 * n) return std::nullopt;
    return utf16le(b.first(2 * n));
  }
  if (b.size() < n) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < n; ++i) append_utf8(out, b[i]);
  return out;
}

}  // namespace quorlin_viewer::office
