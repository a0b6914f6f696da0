// Styles of zipped-XML spreadsheets: date flags of the cell formats, the
// theme colours, fonts and fills resolved into one look per cell format.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

struct Event;

struct Styles {
  std::vector<bool> date_flags;    // one per cell format
  std::vector<CellStyle> formats;  // one per cell format
  std::vector<Rgb> theme;          // scheme order, at most 12
};

Styles xlsx_styles(std::span<const uint8_t> styles_xml, std::span<const uint8_t> theme_xml);
// The colour of one color or fgColor element.
std::optional<Rgb> resolve_colour(const Event& e, const std::vector<Rgb>& theme);
// A lightness change by a tint of -1 to 1.
Rgb tinted(Rgb c, double tint);

}  // namespace quorlin_viewer::office
