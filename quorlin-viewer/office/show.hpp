// Drawing an office document as a white page with black text.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

// Draws the blocks into the current region; called every frame.
void show(const Blocks& blocks);
void show_pic(const Pic& pic);

// Column and row positions of a sheet (c + 1 and n + 1 running sums) from
// the laid-out size of each cell's text; spanning and covered cells never
// widen a column or heighten a row.
struct SheetMeasure {
  std::vector<float> col_x, row_y;
};
using TextSizes = std::vector<std::vector<std::pair<float, float>>>;  // per row, per cell
SheetMeasure measure_sheet(const SheetRows& rows, const TextSizes& sizes);

// Screen units of a size in points.
constexpr float units(float points) { return points * 4.0f / 3.0f; }

}  // namespace quorlin_viewer::office
