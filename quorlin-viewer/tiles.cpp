// Tiling, drawing and the picture view.
#include "quorlin-viewer/tiles.hpp"

#include <cmath>
#include <cstring>

#include "quorlin-viewer/app.hpp"

namespace quorlin_viewer {

Tiled tiles(ui::Ctx&, std::string_view, const Picture& picture) {
  Tiled out{{}, picture.width, picture.height};
  if (picture.width == 0 || picture.height == 0 ||
      picture.rgba.size() != uint64_t{picture.width} * picture.height * 4) {
    return out;
  }
  std::vector<uint8_t> part;
  for (uint32_t y = 0; y < picture.height; y += TILE_SIDE) {
    for (uint32_t x = 0; x < picture.width; x += TILE_SIDE) {
      uint32_t w = std::min(TILE_SIDE, picture.width - x), h = std::min(TILE_SIDE, picture.height - y);
      part.resize(uint64_t{w} * h * 4);
      for (uint32_t row = 0; row < h; ++row) {
        std::memcpy(&part[uint64_t{row} * w * 4], &picture.rgba[((uint64_t{y} + row) * picture.width + x) * 4],
                    uint64_t{w} * 4);
      }
      Tile t;
      t.min_x = static_cast<float>(x);
      t.min_y = static_cast<float>(y);
      t.max_x = static_cast<float>(x + w);
      t.max_y = static_cast<float>(y + h);
      t.texture = ui::Texture::from_rgba(part.data(), static_cast<int>(w), static_cast<int>(h));
      out.tiles.push_back(std::move(t));
    }
  }
  return out;
}

std::array<ImVec2, 4> tile_corners(ImVec2 centre, float scale, const Tile& tile, uint32_t width, uint32_t height,
                                   uint8_t rotation) {
  const ImVec2 corners[4] = {{tile.min_x, tile.min_y}, {tile.max_x, tile.min_y}, {tile.max_x, tile.max_y},
                             {tile.min_x, tile.max_y}};
  std::array<ImVec2, 4> out;
  for (int i = 0; i < 4; ++i) {
    float dx = (corners[i].x - static_cast<float>(width) / 2) * scale;
    float dy = (corners[i].y - static_cast<float>(height) / 2) * scale;
    ImVec2 d;
    switch (rotation % 4) {
      case 0: d = {dx, dy}; break;
      case 1: d = {-dy, dx}; break;
      case 2: d = {-dx, -dy}; break;
      default: d = {dy, -dx}; break;
    }
    out[i] = {centre.x + d.x, centre.y + d.y};
  }
  return out;
}

void paint_tiles(ImDrawList* painter, ImVec2 centre, float scale, const std::vector<Tile>& tiles, uint32_t width,
                 uint32_t height, uint8_t rotation) {
  for (const Tile& t : tiles) {
    auto c = tile_corners(centre, scale, t, width, height, rotation);
    // Two triangles (0, 1, 2) and (0, 2, 3) over the texture's corners.
    painter->AddImageQuad(t.texture.id(), c[0], c[1], c[2], c[3], {0, 0}, {1, 0}, {1, 1}, {0, 1},
                          IM_COL32_WHITE);
  }
}

float effective_zoom(uint8_t fit, float zoom, float aw, float ah, float w, float h) {
  if (fit == 0) return std::min(std::fmin(aw / w, ah / h), 1.0f);  // fmin takes the other of a NaN
  if (fit == 1) return (aw - 16) / w;
  return zoom;
}

void App::image(const std::vector<Tile>& tiles, uint32_t width, uint32_t height) {
  float w = static_cast<float>(width), h = static_cast<float>(height);
  if (rotation % 2) std::swap(w, h);
  // A page less than a unit wide or high has nothing to fit or draw.
  if (width == 0 || height == 0) return;
  ImVec2 avail = ImGui::GetContentRegionAvail();
  zoom = effective_zoom(fit, zoom, avail.x, avail.y, w, h);
  // No inner padding: the picture may use the whole area, and the width
  // fit's 16 units are left for the scroll bar.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
  ImGui::BeginChild("picture", avail, false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::PopStyleVar();
  // The picture is centred in the larger of itself and the viewport. Only
  // the picture's own size counts as content, so that a scroll bar that
  // appears for one side (and narrows the viewport) never makes the other
  // side scroll: the toolkit decides its scroll bars from the previous
  // frame, and a window drawn only on events may show that frame for long.
  ImVec2 view = ImGui::GetContentRegionAvail();
  ImVec2 size{std::max(w * zoom, view.x), std::max(h * zoom, view.y)};
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({w * zoom, h * zoom});
  paint_tiles(ImGui::GetWindowDrawList(), {at.x + size.x / 2, at.y + size.y / 2}, zoom, tiles, width, height,
              rotation);
  ImGui::EndChild();
}

}  // namespace quorlin_viewer
