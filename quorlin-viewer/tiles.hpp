// Pictures as textures of at most 2,048 pixels a side, drawn scaled and
// turned around a centre; the picture view's zoom for each fit mode.
#pragma once

#include <imgui.h>

#include <array>
#include <string_view>
#include <vector>

#include "quorlin-viewer/content.hpp"
#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer {

constexpr uint32_t TILE_SIDE = 2048;

struct Tiled {
  std::vector<Tile> tiles;
  uint32_t width = 0, height = 0;
};

// Cuts the picture into tiles by rows from the top, each row from the
// left. `name` is the stem of the tiles' names ("preview", "pdf"); this
// toolkit's textures are unnamed, so it only tells the callers apart.
Tiled tiles(ui::Ctx& ctx, std::string_view name, const Picture& picture);

// The four screen corners of a tile, in the order (min x, min y), (max x,
// min y), (max x, max y), (min x, max y), scaled about the picture's centre
// and turned by `rotation` quarter turns clockwise.
std::array<ImVec2, 4> tile_corners(ImVec2 centre, float scale, const Tile& tile, uint32_t width, uint32_t height,
                                   uint8_t rotation);

// One textured quadrilateral per tile.
void paint_tiles(ImDrawList* painter, ImVec2 centre, float scale, const std::vector<Tile>& tiles, uint32_t width,
                 uint32_t height, uint8_t rotation);

// The zoom the picture view uses in `fit` mode for a picture of the turned
// size w × h in a space of aw × ah (`zoom` is the free zoom).
float effective_zoom(uint8_t fit, float zoom, float aw, float ah, float w, float h);

}  // namespace quorlin_viewer
