// Zipped-XML presentations: slides in presentation order, each a list of
// text shapes (paragraphs, bullets, colours, size, alignment, height) and
// its pictures.
#include <cmath>

#include "quorlin-viewer/office/package.hpp"
#include "quorlin-viewer/office/xml.hpp"

namespace quorlin_viewer::office {
namespace {

// Reads a presentation in two stages: read_deck() collects the slide order, slide height and
// default text sizes, then pptx() streams each slide's XML through a fresh SlideReader. The reader
// is a small state machine: start events open a shape or set flags, text goes to the last
// paragraph while a text run is open, and the end of the shape settles size and alignment before
// storing it. The deck and the picture cache are shared by all slides, so both must outlive the
// readers that refer to them.
constexpr size_t MAX_SLIDES = 50'000;
constexpr size_t MAX_SHAPES = 50'000;
// Paragraphs of one shape and pictures of one slide stop growing here.
constexpr size_t MAX_PARAS = 50'000;
constexpr size_t MAX_SLIDE_PICS = 50'000;

enum Kind { TITLE, BODY, OTHER };

struct Deck {
  float height = 6'858'000;
  std::vector<std::string> slides;
  float sizes[3] = {44, 32, 18};
};

std::optional<float> decimal(const Event& e, std::string_view name) {
  auto v = attr(e, name);
  auto f = v ? parse_f64(*v) : std::nullopt;
  if (!f) return std::nullopt;
  return static_cast<float>(*f);
}

Deck read_deck(const Archive& a) {
  Deck d;
  std::vector<std::string> ids;
  auto pres = zip_read_or_empty(a, "ppt/presentation.xml");
  XmlReader r(pres);
  while (auto e = r.next()) {
    if (!e->element()) continue;
    if (e->local() == "sldSz") {
      // Only a positive height replaces the default, because shape heights are divided by it.
      if (auto cy = decimal(*e, "cy"); cy && *cy > 0) d.height = *cy;
    } else if (e->local() == "sldId" && ids.size() < MAX_SLIDES) {
      if (auto id = rel_attr(*e, "id")) ids.push_back(*id);
    }
  }
  RelMap map = rels(a, "ppt/presentation.xml");
  // Ids are resolved after the whole list is read, which keeps presentation order; an id without a
  // relationship is dropped.
  for (const auto& id : ids) {
    if (auto it = map.find(id); it != map.end()) d.slides.push_back(it->second);
  }
  // With no slide resolved, the slide files found by number in the archive stand in.
  if (d.slides.empty()) d.slides = numbered(a, "ppt/slides/slide");
  auto master = zip_read_or_empty(a, "ppt/slideMasters/slideMaster1.xml");
  XmlReader m(master);
  std::optional<int> armed;
  while (auto e = m.next()) {
    if (!e->element()) continue;
    std::string_view n = e->local();
    if (n == "titleStyle") armed = TITLE;
    else if (n == "bodyStyle") armed = BODY;
    else if (n == "otherStyle") armed = OTHER;
    else if (n == "defRPr" && armed) {
      // Sizes are in hundredths of a point, so 4400 becomes 44. Only the first defRPr after a
      // style's start counts; disarming keeps the deeper levels from overwriting it.
      if (auto sz = decimal(*e, "sz")) d.sizes[*armed] = *sz / 100;
      armed.reset();
    }
  }
  return d;
}

struct SlideReader {
  SlideReader(const Archive& archive, const Deck& d, RelMap m, PicCache& c)
      : a(archive), deck(d), map(std::move(m)), cache(c) {}
  const Archive& a;
  const Deck& deck;
  RelMap map;
  PicCache& cache;
  office::Slide slide;
  std::optional<Shape> shape;
  std::optional<std::string> ph_type;
  // First size given anywhere in the shape, which then applies to the whole shape.
  std::optional<float> own_size;
  uint32_t depth = 0;
  bool in_text = false, in_sppr = false, in_rpr = false;

  void begin_shape() {
    shape = Shape{};
    ph_type.reset();
    own_size.reset();
    depth = 1;
  }

  void close_shape() {
    --depth;
    std::optional<Shape> s = std::move(shape);
    shape.reset();
    if (depth > 0 || !s) return;
    // An explicit size wins, then the master's: "other" for a shape that is no placeholder, title
    // for the two title types, body for the remaining placeholders.
    if (own_size) {
      s->size = *own_size;
    } else if (!ph_type) {
      s->size = deck.sizes[OTHER];
    } else {
      s->size = deck.sizes[(*ph_type == "ctrTitle" || *ph_type == "title") ? TITLE : BODY];
    }
    // Overrides any alignment read from the paragraphs.
    if (ph_type && (*ph_type == "ctrTitle" || *ph_type == "subTitle")) s->align = ALIGN_CENTRE;
    // Blank paragraphs go first, so a shape holding nothing else is not stored at all.
    std::erase_if(s->paras, [](const auto& p) { return trim(p.second).empty(); });
    if (!s->paras.empty() && slide.shapes.size() < MAX_SHAPES) slide.shapes.push_back(std::move(*s));
  }

  void element(const Event& e) {
    std::string_view n = e.local();
    bool start = e.kind == Ev::Start;
    if (n == "sp") {
      if (start) {
        if (depth == 0) begin_shape();
        else ++depth;
      }
      return;
    }
    if (n == "rPr" || n == "defRPr" || n == "endParaRPr") {
      // An empty element encloses nothing, so it leaves the flag off; only a real start turns it
      // on.
      in_rpr = start;
      if (shape && !own_size) {
        if (auto sz = decimal(e, "sz")) own_size = *sz / 100;
      }
      return;
    }
    if (n == "spPr") {
      in_sppr = start;
      return;
    }
    // Handled before the shape test below, because pictures also occur outside text shapes.
    if (n == "blip") {
      if (auto id = rel_attr(e, "embed"); id && slide.pics.size() < MAX_SLIDE_PICS) {
        if (auto p = related_pic(a, map, *id, cache)) slide.pics.push_back(std::move(*p));
      }
      return;
    }
    if (!shape) return;
    if (n == "p") {
      if (start && shape->paras.size() < MAX_PARAS) {
        shape->paras.emplace_back(ph_type == "obj" || ph_type == "body", std::string{});
      }
    } else if (n == "t") {
      in_text = start;
    } else if (n == "ph") {
      // A placeholder without a type counts as body, so its paragraphs get bullets and the body
      // size.
      ph_type = attr(e, "type").value_or("body");
    } else if (n == "br") {
      if (!shape->paras.empty()) shape->paras.back().second += '\n';
    } else if (n == "ext") {
      // The first usable height wins. A cy of 1,371,600 on the default slide gives 20 percent.
      if (shape->height_pct == 0) {
        if (auto cy = decimal(e, "cy")) {
          double pct = static_cast<double>(*cy) * 100.0 / deck.height;
          // Written as a negation so that a NaN becomes 0 as well.
          if (!(pct > 0)) pct = 0;
          shape->height_pct = static_cast<uint32_t>(std::min(pct, 100.0));
        }
      }
    } else if (n == "pPr") {
      if (auto al = attr(e, "algn")) shape->align = *al == "r" ? ALIGN_RIGHT : *al == "ctr" ? ALIGN_CENTRE : ALIGN_LEFT;
    } else if (n == "buNone") {
      if (!shape->paras.empty()) shape->paras.back().first = false;
    } else if (n == "srgbClr") {
      auto v = attr(e, "val");
      auto c = v ? hex_rgb(*v) : std::nullopt;
      // The same colour element means text colour inside run properties and fill inside shape
      // properties. The first one of each kind is kept.
      if (in_rpr) {
        if (!shape->color) shape->color = c;
      } else if (in_sppr) {
        if (!shape->fill) shape->fill = c;
      }
    }
  }

  void end(const Event& e) {
    std::string_view n = e.local();
    if (n == "t") in_text = false;
    else if (n == "rPr" || n == "defRPr" || n == "endParaRPr") in_rpr = false;
    else if (n == "spPr") in_sppr = false;
    else if (n == "sp" && depth > 0) close_shape();
  }

  void text(std::string_view t) {
    // Text before the first paragraph or outside a run, such as indentation between elements, is
    // ignored.
    if (in_text && shape && !shape->paras.empty()) shape->paras.back().second += t;
  }
};

}  // namespace

void pptx(const Archive& a, Blocks& out) {
  Deck deck = read_deck(a);
  PicCache cache;
  size_t count = std::min(deck.slides.size(), MAX_SLIDES);
  for (size_t i = 0; i < count && out.size() < MAX_BLOCKS; ++i) {
    auto bytes = zip_read(a, deck.slides[i]);
    // An unreadable slide is left out, but the others keep their numbers: if the second of three
    // fails, 1 and 3 remain.
    if (!bytes) continue;
    SlideReader s(a, deck, rels(a, deck.slides[i]), cache);
    XmlReader r(*bytes);
    while (auto e = r.next()) {
      switch (e->kind) {
        case Ev::Start:
        case Ev::Empty:
          s.element(*e);
          break;
        case Ev::End:
          s.end(*e);
          break;
        case Ev::Text:
          s.text(normalise_eol(e->text));
          break;
        case Ev::Ref:
          // References arrive as separate events, so "A&amp;B" is put together from three pieces
          // in the same paragraph.
          s.text(general_ref(e->name));
          break;
        case Ev::Other:
          break;
      }
    }
    s.slide.number = static_cast<uint32_t>(i + 1);
    out.push_back({Block::Slide{std::move(s.slide)}});
  }
}

}  // namespace quorlin_viewer::office
