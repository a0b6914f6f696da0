// PDF documents through Poppler: opening with the empty password and
// rendering single pages at a bounded size; each step in a child process.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin-viewer/content.hpp"

namespace quorlin_viewer {

namespace pdf {

// An opened document: its bytes (each page render reads them again in its
// own child process) and its page count.
struct Document {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint32_t pages = 0;
};

struct Rendered {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// The document, or the renderer's error text ("no pages" for a document
// without pages).
std::expected<Document, std::string> open(std::vector<uint8_t> bytes);

// One page at `scale` (the longest side at most 4,096 pixels) on white;
// none for a page beyond the last or one that cannot be rendered.
std::optional<Rendered> render(const Document& doc, uint32_t page, double scale);

// The same two steps in this process, for the fuzz harness.
std::expected<uint32_t, std::string> page_count(std::span<const uint8_t> bytes);
std::optional<Rendered> render_here(std::span<const uint8_t> bytes, uint32_t page, double scale);

// The scale that keeps a page of pw × ph units within 4,096 pixels.
double bounded_scale(double pw, double ph, double scale);

}  // namespace pdf

struct PdfPage {
  std::vector<Tile> tiles;
  uint32_t width = 0, height = 0;
};

// Renders one page at twice its size and cuts it into tiles measured in
// page units (half the pixels); none when it cannot.
std::optional<PdfPage> pdf_page(ui::Ctx& ctx, const Pdf& pdf, uint32_t page);

}  // namespace quorlin_viewer
