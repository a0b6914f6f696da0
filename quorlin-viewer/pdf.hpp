// PDF pages for the preview (the renderer joins the viewer separately).
#pragma once

#include <optional>

#include "quorlin-viewer/content.hpp"

namespace quorlin_viewer {

struct PdfPage {
  std::vector<Tile> tiles;
  uint32_t width = 0, height = 0;
};

// Renders one page of an opened document; none when it cannot.
std::optional<PdfPage> pdf_page(ui::Ctx& ctx, const Pdf& pdf, uint32_t page);

}  // namespace quorlin_viewer
