// Number formats, theme colours, fonts, fills and cell formats of a
// zipped-XML spreadsheet.
#include "quorlin-viewer/office/xlsx_styles.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "quorlin-viewer/office/sheet.hpp"
#include "quorlin-viewer/office/xml.hpp"

namespace quorlin_viewer::office {
namespace {

// Built-in ids with date or time formats: 14 to 22, and the time formats 45 to 47.
bool builtin_date(uint32_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// A missing or unreadable index counts as 0, the first entry of the list it points into.
uint32_t index_attr(const Event& e, std::string_view name) {
  auto v = attr(e, name);
  auto n = v ? parse_u32(*v) : std::nullopt;
  return n.value_or(0);
}

// One flag for each xf inside cellXfs; those in cellStyleXfs are a separate list and would shift
// the indexes. The number formats must come before cellXfs in the part, as they do in the standard
// layout, because each xf is looked up at once.
std::vector<bool> date_flags(std::span<const uint8_t> xml) {
  std::unordered_map<uint32_t, bool> formats;
  std::vector<bool> flags;
  bool in_xfs = false;
  XmlReader r(xml);
  while (auto e = r.next()) {
    if (e->kind == Ev::End && e->local() == "cellXfs") in_xfs = false;
    if (!e->element()) continue;
    std::string_view n = e->local();
    if (n == "numFmt") {
      auto id = attr(*e, "numFmtId");
      auto code = attr(*e, "formatCode");
      auto num = id ? parse_u32(*id) : std::nullopt;
      if (num && code && formats.size() < MAX_STYLE_ENTRIES) formats[*num] = is_date_format(*code);
    } else if (n == "cellXfs" && e->kind == Ev::Start) {
      in_xfs = true;
    } else if (n == "xf" && in_xfs && flags.size() < MAX_STYLE_ENTRIES) {
      uint32_t id = index_attr(*e, "numFmtId");
      auto it = formats.find(id);
      // A format code given in the file wins over the built-in meaning of the same id.
      flags.push_back(it != formats.end() ? it->second : builtin_date(id));
    }
  }
  return flags;
}

std::vector<Rgb> theme_colours(std::span<const uint8_t> xml) {
  std::vector<Rgb> out;
  bool collecting = false;
  XmlReader r(xml);
  while (auto e = r.next()) {
    if (!e->element()) continue;
    std::string_view n = e->local();
    if (n == "clrScheme") {
      // Once one scheme has given a colour, later schemes are ignored.
      collecting = out.empty();
    } else if (collecting && out.size() < 12 && (n == "sysClr" || n == "srgbClr")) {
      // For a system colour, val holds a name such as windowText, and the hex digits are in
      // lastClr.
      auto v = attr(*e, n == "sysClr" ? "lastClr" : "val");
      if (auto c = v ? hex_rgb(*v) : std::nullopt) out.push_back(*c);
    }
  }
  return out;
}

// One channel of the HSL to RGB conversion, with t as a fraction of a full turn. It rises from p
// to q in the first sixth, stays at q until one half, falls back by two thirds and then rests at
// p.
double hue_to_rgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

}  // namespace

// Converts to hue, saturation and lightness, changes only the lightness and converts back, so the
// hue is kept.
Rgb tinted(Rgb c, double tint) {
  double r = c[0] / 255.0, g = c[1] / 255.0, b = c[2] / 255.0;
  double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  double l = (mx + mn) / 2, h = 0, s = 0;
  if (mx != mn) {
    double d = mx - mn;
    // As mx and mn differ here, neither divisor can be zero.
    s = l > 0.5 ? d / (2 - mx - mn) : d / (mx + mn);
    if (mx == r) h = (g - b) / d + (g < b ? 6 : 0);
    else if (mx == g) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h /= 6;
  }
  // A negative tint scales towards black, a positive one moves towards white. Black with tint 0.5
  // gets lightness 0 * 0.5 + 0.5 = 0.5, which rounds to 128 in each channel.
  l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
  double rr, gg, bb;
  if (s == 0) {
    rr = gg = bb = l;
  } else {
    double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    double p = 2 * l - q;
    rr = hue_to_rgb(p, q, h + 1.0 / 3);
    gg = hue_to_rgb(p, q, h);
    bb = hue_to_rgb(p, q, h - 1.0 / 3);
  }
  auto ch = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v * 255)))); };
  return {ch(rr), ch(gg), ch(bb)};
}

// The sources are tried in the order rgb, indexed, theme, and a later one counts only if those
// before gave no colour. The tint is applied last, whichever source was used.
std::optional<Rgb> resolve_colour(const Event& e, const std::vector<Rgb>& theme) {
  std::optional<Rgb> c;
  if (auto rgb = attr(e, "rgb")) {
    std::string_view v = *rgb;
    // Eight digits carry alpha in front, so "FF336699" is read as 336699.
    if (v.size() > 6) v = v.substr(v.size() - 6);
    c = hex_rgb(v);
  }
  if (!c) {
    if (auto ix = attr(e, "indexed")) {
      if (auto n = parse_u32(*ix); n && *n < 64) c = palette()[*n];
    }
  }
  if (!c) {
    if (auto th = attr(e, "theme")) {
      if (auto n = parse_u32(*th)) {
        uint32_t t = *n;
        // The theme part lists dark before light, but cell styles count light first, so 0 swaps
        // with 1 and 2 with 3.
        if (t < 4) t ^= 1;
        if (t < theme.size()) c = theme[t];
      }
    }
  }
  if (!c) return c;
  if (auto tint = attr(e, "tint")) {
    auto t = parse_f64(*tint);
    // The range test also rejects NaN, which parse_f64 can return.
    if (t && *t >= -1 && *t <= 1) c = tinted(*c, *t);
  }
  return c;
}

// Runs once over the styles after the theme is known, since fonts and fills may refer to it. Fonts
// and fills have to come before cellXfs, which copies them by index. formats and date_flags both
// count the xf elements of cellXfs, so one index serves both.
Styles xlsx_styles(std::span<const uint8_t> styles_xml, std::span<const uint8_t> theme_xml) {
  Styles st;
  st.date_flags = date_flags(styles_xml);
  st.theme = theme_colours(theme_xml);
  std::vector<CellStyle> fonts;
  std::vector<std::optional<Rgb>> fills;
  // The list being read. It keeps the font and fill elements inside dxfs from being counted, which
  // would shift the indexes used by cellXfs.
  std::string section;
  XmlReader r(styles_xml);
  while (auto e = r.next()) {
    if (e->kind == Ev::End) {
      if (!section.empty() && e->local() == section) section.clear();
      continue;
    }
    if (!e->element()) continue;
    std::string_view n = e->local();
    if (n == "dxfs" || n == "fonts" || n == "fills" || n == "cellXfs" || n == "borders" || n == "cellStyleXfs") {
      section = n;
      continue;
    }
    if (section == "fonts") {
      if (n == "font") {
        if (fonts.size() < MAX_STYLE_ENTRIES) fonts.emplace_back();
      } else if (!fonts.empty()) {
        CellStyle& f = fonts.back();
        if (n == "b") f.bold = on(*e);
        else if (n == "i") f.italic = on(*e);
        else if (n == "sz") {
          auto v = attr(*e, "val");
          auto x = v ? parse_f64(*v) : std::nullopt;
          f.size = x ? std::optional<float>(static_cast<float>(*x)) : std::nullopt;
        } else if (n == "color") {
          f.color = resolve_colour(*e, st.theme);
        }
      }
    } else if (section == "fills") {
      if (n == "fill") {
        if (fills.size() < MAX_STYLE_ENTRIES) fills.emplace_back();
      } else if (n == "fgColor" && !fills.empty()) {
        fills.back() = resolve_colour(*e, st.theme);
      }
    } else if (section == "cellXfs") {
      if (n == "xf") {
        if (st.formats.size() >= MAX_STYLE_ENTRIES) continue;
        CellStyle s;
        uint32_t fi = index_attr(*e, "fontId"), li = index_attr(*e, "fillId");
        if (fi < fonts.size()) s = fonts[fi];
        s.fill = li < fills.size() ? fills[li] : std::nullopt;
        s.align = ALIGN_LEFT;
        st.formats.push_back(s);
      } else if (n == "alignment" && !st.formats.empty()) {
        // The alignment element is a child of its xf, so it belongs to the format pushed last.
        auto h = attr(*e, "horizontal").value_or("");
        st.formats.back().align = h == "right" ? ALIGN_RIGHT : (h == "center" || h == "centerContinuous") ? ALIGN_CENTRE : ALIGN_LEFT;
      }
    }
  }
  return st;
}

}  // namespace quorlin_viewer::office
