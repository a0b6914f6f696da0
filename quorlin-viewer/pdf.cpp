// PDF with Poppler's C++ interface. Opening and rendering run in child
// processes (isolate.hpp): a malformed file that crashes or stalls the
// renderer ends the child only.
#include "quorlin-viewer/pdf.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "quorlin-viewer/isolate.hpp"
#include "quorlin-viewer/tiles.hpp"

namespace quorlin_viewer {
namespace pdf {
namespace {

constexpr double MAX_PIXELS_SIDE = 4096;
constexpr int SECONDS = 60;

// Poppler's messages are kept from the standard streams; the last one is
// an open error's description.
void keep_message(const std::string& text, void* last) { *static_cast<std::string*>(last) = text; }

std::unique_ptr<poppler::document> load(std::span<const uint8_t> bytes, std::string& error) {
  static std::string last;
  poppler::set_debug_error_function(keep_message, &last);
  last.clear();
  if (bytes.empty() || bytes.size() > INT_MAX) {
    error = "the file is empty or too large";
    return nullptr;
  }
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), "", ""));
  if (!doc) {
    error = last.empty() ? "the document cannot be opened" : last;
    return nullptr;
  }
  if (doc->is_locked()) {
    error = "the document is protected by a password";
    return nullptr;
  }
  return doc;
}

}  // namespace

double bounded_scale(double pw, double ph, double scale) {
  double m = std::max(std::max(pw, ph), 1.0);
  double cap = MAX_PIXELS_SIDE / m;
  return std::isnan(cap) ? scale : std::min(scale, cap);
}

std::expected<uint32_t, std::string> page_count(std::span<const uint8_t> bytes) {
  std::string error;
  auto doc = load(bytes, error);
  if (!doc) return std::unexpected(error);
  int n = doc->pages();
  if (n <= 0) return std::unexpected(std::string("no pages"));
  return static_cast<uint32_t>(n);
}

std::optional<Rendered> render_here(std::span<const uint8_t> bytes, uint32_t index, double scale) {
  std::string error;
  auto doc = load(bytes, error);
  if (!doc || index >= static_cast<uint32_t>(std::max(doc->pages(), 0))) return std::nullopt;
  std::unique_ptr<poppler::page> page(doc->create_page(static_cast<int>(index)));
  if (!page) return std::nullopt;
  // The page's size as drawn: its crop box, turned by its own rotation.
  poppler::rectf box = page->page_rect();
  double pw = box.width(), ph = box.height();
  auto o = page->orientation();
  if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(pw, ph);
  double s = bounded_scale(std::fabs(pw), std::fabs(ph), scale);
  poppler::page_renderer r;
  r.set_paper_color(0xFFFFFFFF);
  r.set_render_hint(poppler::page_renderer::antialiasing);
  r.set_render_hint(poppler::page_renderer::text_antialiasing);
  r.set_image_format(poppler::image::format_argb32);
  poppler::image img = r.render_page(page.get(), 72.0 * s, 72.0 * s);
  if (!img.is_valid() || img.width() <= 0 || img.height() <= 0 || img.width() > 65535 || img.height() > 65535) {
    return std::nullopt;
  }
  Rendered out{static_cast<uint32_t>(img.width()), static_cast<uint32_t>(img.height()), {}};
  if (!fits(out.width, out.height)) return std::nullopt;
  out.rgba.resize(uint64_t{out.width} * out.height * 4);
  const char* data = img.const_data();
  for (uint32_t y = 0; y < out.height; ++y) {
    // Words of 0xAARRGGBB, so B, G, R, A in memory on this machine.
    const auto* in = reinterpret_cast<const uint8_t*>(data + static_cast<int64_t>(y) * img.bytes_per_row());
    uint8_t* o8 = &out.rgba[uint64_t{y} * out.width * 4];
    for (uint32_t x = 0; x < out.width; ++x, in += 4, o8 += 4) {
      o8[0] = in[2], o8[1] = in[1], o8[2] = in[0], o8[3] = 255;
    }
  }
  return out;
}

std::expected<Document, std::string> open(std::vector<uint8_t> bytes) {
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // The head is a tag byte, then the page count or the error text.
  auto parcel = run_isolated(
      [&]() -> std::optional<Parcel> {
        auto n = page_count(*shared);
        Parcel p;
        if (n) {
          p.head.resize(5);
          p.head[0] = 1;
          std::memcpy(&p.head[1], &*n, 4);
        } else {
          p.head.push_back(0);
          p.head.insert(p.head.end(), n.error().begin(), n.error().end());
        }
        return p;
      },
      ChildLimits{0, 2 * MAX_PICTURE_BYTES, SECONDS});
  if (!parcel || parcel->head.empty()) return std::unexpected(std::string("the renderer stopped on this file"));
  if (parcel->head[0] == 0 || parcel->head.size() != 5) {
    return std::unexpected(std::string(parcel->head.begin() + 1, parcel->head.end()));
  }
  Document doc{shared, 0};
  std::memcpy(&doc.pages, &parcel->head[1], 4);
  return doc;
}

std::optional<Rendered> render(const Document& doc, uint32_t page, double scale) {
  if (!doc.bytes || page >= doc.pages) return std::nullopt;
  auto parcel = run_isolated(
      [&]() -> std::optional<Parcel> {
        auto r = render_here(*doc.bytes, page, scale);
        if (!r) return std::nullopt;
        Parcel p;
        p.head.resize(8);
        std::memcpy(&p.head[0], &r->width, 4);
        std::memcpy(&p.head[4], &r->height, 4);
        p.body = std::move(r->rgba);
        return p;
      },
      ChildLimits{MAX_PICTURE_BYTES, 2 * MAX_PICTURE_BYTES, SECONDS});
  if (!parcel || parcel->head.size() != 8) return std::nullopt;
  Rendered out;
  std::memcpy(&out.width, &parcel->head[0], 4);
  std::memcpy(&out.height, &parcel->head[4], 4);
  out.rgba = std::move(parcel->body);
  if (out.width == 0 || out.height == 0) return std::nullopt;
  return out;
}

}  // namespace pdf

std::optional<PdfPage> pdf_page(ui::Ctx& ctx, const Pdf& content, uint32_t page) {
  if (!content.doc) return std::nullopt;
  auto r = pdf::render(*content.doc, page, 2.0);
  if (!r || r->rgba.size() < uint64_t{r->width} * r->height * 4) return std::nullopt;
  r->rgba.resize(uint64_t{r->width} * r->height * 4);
  Picture pic{r->width, r->height, std::move(r->rgba)};
  Tiled t = tiles(ctx, "pdf", pic);
  for (Tile& tile : t.tiles) {
    tile.min_x *= 0.5f, tile.min_y *= 0.5f, tile.max_x *= 0.5f, tile.max_y *= 0.5f;
  }
  return PdfPage{std::move(t.tiles), static_cast<uint32_t>(r->width * 0.5), static_cast<uint32_t>(r->height * 0.5)};
}

}  // namespace quorlin_viewer
