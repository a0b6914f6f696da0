// The spreadsheet grid shared by the zipped-XML and the compound-file
// readers: cell references, the grid builder with merged areas, the value
// formatting of dates and the default colour palette.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

constexpr uint32_t MAX_SHEET_ROWS = 5'000;
constexpr uint32_t MAX_SHEET_COLS = 256;
constexpr uint64_t MERGE_BUDGET = 1'280'000;
constexpr size_t MAX_STYLE_ENTRIES = 65'536;

// (row, column) → (shown text, style index), row by row.
using CellMap = std::map<std::pair<uint32_t, uint32_t>, std::pair<std::string, uint32_t>>;

struct Merge {
  uint32_t first_row = 0, last_row = 0, first_col = 0, last_col = 0;
};

std::optional<std::pair<uint32_t, uint32_t>> cell_ref(std::string_view r);
Cell* cell_at(SheetRows& grid, uint32_t row, uint32_t col);
SheetRows sheet_rows(const CellMap& cells, const std::vector<CellStyle>& formats, const std::vector<Merge>& merges);

// A number as shown with a date format (1900 or 1904 system).
std::string date_text(double v, bool date1904);
// A number as a whole decimal number when it is one below 10^15, else the
// shortest text that reads back as the same double, without exponent.
std::string number_text(double v);
// Whether a number format code shows dates or times.
bool is_date_format(std::string_view code);

// The BIFF8 default palette, 64 colours.
const std::array<Rgb, 64>& palette();

// A string of a compound-file spreadsheet: length field, then characters.
class Decoder;
std::optional<std::string> xl_string(std::span<const uint8_t> b, bool long_length, const Decoder* decoder);

}  // namespace quorlin_viewer::office
