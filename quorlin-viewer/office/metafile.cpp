// Windows metafiles to PNG: EMF through libemf2svg, WMF through libwmf's SVG
// device, the SVG drawn by librsvg on a white cairo canvas. The converters
// are not hardened against crafted files, so the work runs in a child.
#include <cairo.h>
#include <emf2svg.h>
#include <librsvg/rsvg.h>
#include <libwmf/api.h>
#include <libwmf/svg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "quorlin-viewer/isolate.hpp"
#include "quorlin-viewer/office/pictures.hpp"

namespace quorlin_viewer::office::metafile {
namespace {

constexpr double MAX_SIDE_PX = 2048;
// The child's budget: the PNG of a 2048 × 2048 canvas, with room to spare.
constexpr uint64_t MAX_PNG = 64ull << 20;

bool emf(std::span<const uint8_t> b) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
  };
  return b.size() >= 44 && u32(0) == 1 && u32(40) == 0x464D4520;
}

std::optional<std::string> emf_svg(std::span<const uint8_t> b) {
  generatorOptions opts{};
  // No namespace prefix: the converter closes some elements without it.
  opts.nameSpace = const_cast<char*>("");
  opts.svgDelimiter = true;
  opts.emfplus = true;
  char* out = nullptr;
  size_t len = 0;
  std::vector<char> copy(b.begin(), b.end());
  int ok = ::emf2svg(copy.data(), copy.size(), &out, &len, &opts);
  std::optional<std::string> svg;
  if (ok && out) svg = std::string(out, len);
  std::free(out);
  return svg;
}

std::optional<std::string> wmf_svg(std::span<const uint8_t> b) {
  wmfAPI_Options opts{};
  opts.function = wmf_svg_function;
  wmfAPI* api = nullptr;
  unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL;
  if (wmf_api_create(&api, flags, &opts) != wmf_E_None) {
    if (api) wmf_api_destroy(api);
    return std::nullopt;
  }
  std::vector<unsigned char> copy(b.begin(), b.end());
  std::optional<std::string> svg;
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  wmfD_Rect bbox{};
  if (mem && wmf_mem_open(api, copy.data(), static_cast<long>(copy.size())) == wmf_E_None &&
      wmf_scan(api, 0, &bbox) == wmf_E_None) {
    wmf_svg_t* dev = WMF_SVG_GetData(api);
    dev->out = wmf_stream_create(api, mem);
    dev->Description = const_cast<char*>("metafile");
    dev->bbox = bbox;
    unsigned int w = 0, h = 0;
    wmf_display_size(api, &w, &h, 72, 72);
    dev->width = w;
    dev->height = h;
    if (w > 0 && h > 0 && wmf_play(api, 0, &bbox) == wmf_E_None) {
      std::fflush(mem);
      svg = std::string(buf, len);
    }
  }
  wmf_api_destroy(api);
  if (mem) std::fclose(mem);
  std::free(buf);
  return svg;
}

cairo_status_t to_vector(void* closure, const unsigned char* data, unsigned int length) {
  auto* v = static_cast<std::vector<uint8_t>*>(closure);
  if (v->size() + length > MAX_PNG) return CAIRO_STATUS_WRITE_ERROR;
  v->insert(v->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::optional<std::vector<uint8_t>> render_svg(const std::string& svg) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (!h) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  gdouble w = 0, hh = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) {
    RsvgRectangle ink{}, logical{};
    rsvg_handle_get_geometry_for_element(h, nullptr, &ink, &logical, nullptr);
    w = logical.width;
    hh = logical.height;
  }
  double longest = std::max(std::isfinite(w) ? w : 0.0, std::isfinite(hh) ? hh : 0.0);
  double s = longest > 0 ? std::min(1.0, MAX_SIDE_PX / longest) : 1.0;
  auto side = [&](double v) {
    double px = std::isfinite(v) ? std::ceil(v * s) : 1;
    return static_cast<int>(std::clamp(px, 1.0, MAX_SIDE_PX));
  };
  int cw = side(w), ch = side(hh);
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cw, ch);
  std::optional<std::vector<uint8_t>> png;
  if (cairo_surface_status(surf) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    RsvgRectangle viewport{0, 0, w * s, hh * s};
    rsvg_handle_render_document(h, cr, &viewport, nullptr);
    cairo_destroy(cr);
    cairo_surface_flush(surf);
    std::vector<uint8_t> bytes;
    if (cairo_surface_write_to_png_stream(surf, to_vector, &bytes) == CAIRO_STATUS_SUCCESS) png = std::move(bytes);
  }
  cairo_surface_destroy(surf);
  g_object_unref(h);
  return png;
}

}  // namespace

std::optional<std::vector<uint8_t>> to_png_here(std::span<const uint8_t> bytes) {
  if (!is_metafile(bytes)) return std::nullopt;
  auto svg = emf(bytes) ? emf_svg(bytes) : wmf_svg(bytes);
  if (!svg) return std::nullopt;
  return render_svg(*svg);
}

std::optional<std::vector<uint8_t>> to_png(std::span<const uint8_t> bytes) {
  auto parcel = run_isolated(
      [&]() -> std::optional<Parcel> {
        auto png = to_png_here(bytes);
        if (!png) return std::nullopt;
        return Parcel{{}, std::move(*png)};
      },
      ChildLimits{MAX_PNG, 1ull << 30, 30});
  if (!parcel) return std::nullopt;
  return std::move(parcel->body);
}

}  // namespace quorlin_viewer::office::metafile
