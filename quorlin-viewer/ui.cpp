// The toolkit adapter: fonts, looks, textures, images, rich text and the
// row-virtualised scroll area, over Dear ImGui.
#include "quorlin-viewer/ui.hpp"

#include <GL/gl.h>
#include <fontconfig/fontconfig.h>
#include <imgui_internal.h>
#include <stb_image.h>

#if QUORLIN_VIEWER_HAVE_THEME
#include "quorlin-viewer/theme.hpp"
#endif

#include <algorithm>
#include <array>
#include <map>

namespace quorlin_viewer::ui {
namespace {

// Gates both the creation and the deletion of textures, since GL calls need a live context.
bool g_gl_ready = false;
// Indexed by the value of TextStyle; the entries stay null until load_fonts succeeds, and font()
// covers that case.
std::array<ImFont*, 5> g_fonts{};

// The sizes of the text styles, in points.
constexpr std::array<float, 5> kSizes{11.0f, 13.5f, 13.5f, 20.0f, 13.0f};

// Decoded images by address. An entry may hold an empty texture, which records a source that could
// not be decoded.
std::map<std::string, Texture, std::less<>>& image_cache() {
  static std::map<std::string, Texture, std::less<>> cache;
  return cache;
}

}  // namespace

void mark_gl_ready(bool ready);
// The flag changes before the cache is cleared, so with `ready` false the textures dropped here
// free their names without calling into GL.
void mark_gl_ready(bool ready) {
  g_gl_ready = ready;
  if (!ready) image_cache().clear();
}

Texture Texture::from_rgba(const uint8_t* rgba, int width, int height) {
  Texture t;
  if (!g_gl_ready || width <= 0 || height <= 0) return t;
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // No mipmap levels are uploaded, so the minifying filter must be one that needs none; with GL's
  // default filter the texture would be incomplete and not sample properly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Unpack state persists between uploads. Zero means that rows follow each other at exactly
  // `width` pixels, as the caller's buffer has them.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  // Copies of a Texture share this one name. The deleter runs with the last copy and skips the GL
  // call when the context is already gone, but frees the integer in both cases.
  t.name_ = std::shared_ptr<unsigned>(new unsigned(name), [](unsigned* p) {
    if (g_gl_ready) glDeleteTextures(1, p);
    delete p;
  });
  t.width_ = width;
  t.height_ = height;
  return t;
}

ImTextureID Texture::id() const {
  return name_ ? reinterpret_cast<ImTextureID>(static_cast<intptr_t>(*name_)) : ImTextureID{};
}

void set_title(Ctx& ctx, std::string title) { ctx.title = std::move(title); }
void set_fullscreen(Ctx& ctx, bool on) { ctx.fullscreen = on; }
void close(Ctx& ctx) { ctx.close = true; }
void request_repaint_after(Ctx& ctx, double seconds) {
  // The earliest request of a frame wins: 0.5 s followed by 0.1 s leaves 0.1 s, and a later
  // request for 2 s does not delay it.
  ctx.repaint_after = ctx.repaint_after ? std::min(*ctx.repaint_after, seconds) : seconds;
}

ImFont* font(TextStyle style) {
  ImFont* f = g_fonts[static_cast<size_t>(style)];
  return f ? f : ImGui::GetFont();
}

float text_height(TextStyle style) { return font(style)->FontSize; }

void label(TextStyle style, std::string_view text, std::optional<ImU32> colour) {
  ImGui::PushFont(font(style));
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  // The end is passed explicitly because a string_view need not be null-terminated.
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (colour) ImGui::PopStyleColor();
  ImGui::PopFont();
}

void weak_label(std::string_view text) {
  // label() gets no colour of its own here, so it draws with the text colour pushed around it.
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  label(TextStyle::Body, text);
  ImGui::PopStyleColor();
}

bool dark() {
#if QUORLIN_VIEWER_HAVE_THEME
  return theme::dark();
#endif
  const ImVec4& c = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  // Weighs red, green and blue by their share in perceived brightness. A grey fill of 0.1 gives
  // 0.1 and counts as dark; one of 0.94 counts as light.
  return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z < 0.5f;
}

// Looks the address up first and decodes only on a miss. Without a GL context nothing is stored,
// so the same source can still be uploaded once a context exists. A hit ignores `bytes`, so
// changed bytes under an old address are not noticed.
ImTextureID texture_of(const ImageSource& source) {
  auto& cache = image_cache();
  auto it = cache.find(source.uri);
  if (it == cache.end()) {
    Texture t;
    int w = 0, h = 0, n = 0;
    // The decoder takes the length as an int; this limit keeps the cast below in range.
    if (!source.bytes.empty() && source.bytes.size() < (1u << 30)) {
      // The final 4 asks for RGBA whatever the file holds, which is the layout from_rgba uploads.
      stbi_uc* px = stbi_load_from_memory(source.bytes.data(), static_cast<int>(source.bytes.size()),
                                          &w, &h, &n, 4);
      if (px) {
        t = Texture::from_rgba(px, w, h);
        stbi_image_free(px);
      }
    }
    // Failures are kept too, so an undecodable source is tried once.
    if (!g_gl_ready) return ImTextureID{};
    it = cache.emplace(source.uri, t).first;
  }
  return it->second.id();
}

void image(const ImageSource& source, ImVec2 size) {
  ImTextureID id = texture_of(source);
  if (id) {
    ImGui::Image(id, size);
  } else {
    // Takes up the same space as the picture would, so the layout does not shift when there is no
    // texture.
    ImGui::Dummy(size);
  }
}

// Places words itself on the window's draw list, with x and y relative to the cursor's start. The
// toolkit learns of the used area only through the Dummy at the end.
void rich_text(std::span<const Run> runs, float wrap_width) {
  ImVec2 origin = ImGui::GetCursorScreenPos();
  float x = 0, y = 0, line_h = 0;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  auto newline = [&] {
    // A line without any words still advances, by the height of the body font, so consecutive
    // newlines leave blank lines.
    y += line_h > 0 ? line_h : text_height(TextStyle::Body);
    x = 0;
    line_h = 0;
  };
  for (const Run& r : runs) {
    ImFont* f = font(r.style);
    ImU32 col = r.colour.value_or(ImGui::GetColorU32(ImGuiCol_Text));
    std::string_view rest = r.text;
    while (!rest.empty()) {
      if (rest.front() == '\n') {
        newline();
        rest.remove_prefix(1);
        continue;
      }
      // One word with its trailing spaces at a time.
      size_t end = rest.find_first_of(" \n");
      // Extends the word over the spaces after it: "ab  cd" is split into "ab  " and "cd". At a
      // newline the search stops at once, leaving the newline for the next round.
      end = end == std::string_view::npos ? rest.size() : rest.find_first_not_of(' ', end);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view word = rest.substr(0, std::max<size_t>(end, 1));
      ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, word.data(), word.data() + word.size());
      // The test for x > 0 lets a word wider than the whole line start at the left edge and
      // overrun instead of leaving an empty line first. With a width of 100, a 30-wide word at x =
      // 80 would reach 110, so it wraps.
      if (x > 0 && x + sz.x > wrap_width) newline();
      ImVec2 p{origin.x + x, origin.y + y};
      dl->AddText(f, f->FontSize, p, col, word.data(), word.data() + word.size());
      if (r.underline) dl->AddLine({p.x, p.y + sz.y}, {p.x + sz.x, p.y + sz.y}, col);
      x += sz.x;
      line_h = std::max(line_h, sz.y);
      rest.remove_prefix(word.size());
    }
  }
  ImGui::Dummy({wrap_width, y + (line_h > 0 ? line_h : 0)});
}

namespace {

// A vertical scrollbar at the right edge of the current window, in rows;
// pressing on it moves the view there and dragging follows the pointer.
uint64_t scrollbar(uint64_t top, uint64_t visible, uint64_t rows) {
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  float bar = ImGui::GetStyle().ScrollbarSize;
  ImRect bb(win->InnerRect.Max.x - bar, win->InnerRect.Min.y, win->InnerRect.Max.x, win->InnerRect.Max.y);
  // Needs rows >= visible, or the unsigned difference wraps; virtual_rows calls this only when
  // rows > visible.
  uint64_t last_top = rows - visible;
  float track = bb.GetHeight();
  // The grab covers the visible share of the track: 20 of 100 rows on a 400-pixel track give 80
  // pixels. The minimum size keeps it usable for huge row counts.
  float grab = std::clamp(track * static_cast<float>(static_cast<double>(visible) / static_cast<double>(rows)),
                          ImGui::GetStyle().GrabMinSize, track);
  ImGui::SetCursorScreenPos(bb.Min);
  ImGui::InvisibleButton("##vscroll", bb.GetSize());
  bool active = ImGui::IsItemActive(), hovered = ImGui::IsItemHovered();
  if (active && track > grab) {
    // Puts the middle of the grab under the pointer. With a track of 400, a grab of 80 and
    // last_top 80, a pointer 200 below the top gives (200 - 40) / 320 = 0.5, hence row 40. Adding
    // 0.5 below rounds to the nearest row.
    double t = (ImGui::GetIO().MousePos.y - bb.Min.y - grab / 2) / (track - grab);
    top = static_cast<uint64_t>(std::clamp(t, 0.0, 1.0) * static_cast<double>(last_top) + 0.5);
  }
  // The position is worked out again from `top`, so the grab is drawn where the row index says and
  // not where the pointer is.
  double frac = last_top ? static_cast<double>(top) / static_cast<double>(last_top) : 0.0;
  float y = bb.Min.y + static_cast<float>(frac) * (track - grab);
  ImDrawList* dl = win->DrawList;
  float r = ImGui::GetStyle().ScrollbarRounding;
  dl->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_ScrollbarBg), r);
  ImGuiCol grab_col = active ? ImGuiCol_ScrollbarGrabActive : hovered ? ImGuiCol_ScrollbarGrabHovered : ImGuiCol_ScrollbarGrab;
  dl->AddRectFilled({bb.Min.x + 2, y + 2}, {bb.Max.x - 2, y + grab - 2}, ImGui::GetColorU32(grab_col), r);
  return std::min(top, last_top);
}

}  // namespace

// Two nested children: the outer one holds the row area and the scrollbar beside it, the inner one
// scrolls sideways by the toolkit's own means. Vertical scrolling never reaches the toolkit; it is
// the caller's `top`, which is changed by the wheel, limited, drawn from, and then possibly moved
// by the scrollbar.
void virtual_rows(const char* id, uint64_t rows, float row_height, float content_width,
                  uint64_t& top, const std::function<void(uint64_t, uint64_t)>& draw) {
  ImVec2 avail = ImGui::GetContentRegionAvail();
  float bar = ImGui::GetStyle().ScrollbarSize;
  ImGui::BeginChild(id, avail, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::BeginChild("rows", {std::max(avail.x - bar, 1.0f), avail.y}, false,
                    ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  float height = ImGui::GetContentRegionAvail().y;
  // Whole rows only: a height of 405 with rows of 20 shows 20. At least one row is kept even in a
  // region too low for it. `row_height` must be above zero.
  uint64_t visible = std::max<uint64_t>(1, static_cast<uint64_t>(std::max(0.0f, height) / row_height));
  uint64_t last_top = rows > visible ? rows - visible : 0;
  ImGuiIO& io = ImGui::GetIO();
  if (ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows)) {
    if (io.KeyShift && io.MouseWheel != 0) {
      ImGui::SetScrollX(ImGui::GetScrollX() - io.MouseWheel * row_height * 4);
    } else if (io.MouseWheel != 0) {
      // Three rows per wheel notch. Smooth devices send fractions, such as 0.2, which would
      // truncate to no rows; these move by one row in their direction instead.
      auto step = static_cast<int64_t>(io.MouseWheel * 3);
      if (step == 0) step = io.MouseWheel > 0 ? 1 : -1;
      // Going up stops at row 0 without wrapping the unsigned index; going down is limited after
      // the input block.
      top = step > 0 ? top - std::min<uint64_t>(top, step) : top + static_cast<uint64_t>(-step);
    }
    if (io.MouseWheelH != 0) ImGui::SetScrollX(ImGui::GetScrollX() - io.MouseWheelH * row_height * 4);
  }
  // Runs on each frame, also without wheel input, so a `top` left over from a longer list is
  // pulled back when the rows become fewer.
  top = std::min(top, last_top);
  // Zero when there are no rows, in which case `draw` is not called.
  uint64_t count = std::min(visible, rows - std::min(rows, top));
  // Without vertical spacing, rows laid out as items sit exactly row_height apart, as the count of
  // visible rows assumes.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 0});
  ImVec2 start = ImGui::GetCursorPos();
  if (count > 0) draw(top, count);
  ImGui::SetCursorPos(start);
  // Laid over the drawn rows from the same start. It tells the inner child the full content width,
  // which sets the range of the horizontal scrollbar.
  ImGui::Dummy({content_width, std::min(height, static_cast<float>(count) * row_height)});
  ImGui::PopStyleVar();
  ImGui::EndChild();

  // Must come after the inner EndChild so that the bar belongs to the outer window and does not
  // scroll sideways. The rows are already drawn, so a new `top` shows in the next frame.
  if (rows > visible) top = scrollbar(top, visible, rows);
  ImGui::EndChild();
}

namespace {

// The file of the best match for a fontconfig pattern, when its family is
// the one asked for (fontconfig always answers with some font).
std::optional<std::pair<std::string, int>> find_font(const char* family) {
  FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  if (!pat) return std::nullopt;
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  // Configuration rules and defaults have to be filled in before matching, as FcFontMatch expects
  // a completed pattern.
  FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* match = FcFontMatch(nullptr, pat, &res);
  FcPatternDestroy(pat);
  if (!match) return std::nullopt;
  std::optional<std::pair<std::string, int>> out;
  FcChar8* fam = nullptr;
  FcChar8* file = nullptr;
  int index = 0;
  // `fam` and `file` point into `match`, so the path is copied into `out` before the pattern is
  // destroyed. `index` stays 0 if the pattern has none; it selects the face inside a collection
  // file.
  if (FcPatternGetString(match, FC_FAMILY, 0, &fam) == FcResultMatch &&
      FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
      std::string_view(reinterpret_cast<char*>(fam)) == family) {
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    out = std::pair{std::string(reinterpret_cast<char*>(file)), index};
  }
  FcPatternDestroy(match);
  return out;
}

// Latin, Greek, Cyrillic, punctuation, symbols and box drawing.
constexpr ImWchar WESTERN[] = {0x0020, 0x052F, 0x1E00, 0x1FFF, 0x2000, 0x206F, 0x20A0, 0x20CF,
                               0x2100, 0x218F, 0x2190, 0x23FF, 0x2500, 0x25FF, 0xFFFD, 0xFFFD, 0};

// Body text of 13.5 points thus gets its CJK glyphs at 16.2.
constexpr float kCjkScale = 1.2f;

// Static because the font atlas keeps only a pointer to the ranges and reads them later, when it
// is built.
ImVector<ImWchar>& cjk_ranges() {
  static ImVector<ImWchar> ranges;
  return ranges;
}

}  // namespace

std::optional<std::string> load_fonts(std::string_view extra_glyphs, bool cjk_language) {
  if (!FcInit()) return "fontconfig could not be initialised";
  auto sans = find_font("DejaVu Sans");
  auto mono = find_font("DejaVu Sans Mono");
  auto cjk = find_font("Noto Sans CJK JP");
  // Leaves before the atlas is touched, so the toolkit's present fonts stay in place. The
  // monospace and CJK faces, by contrast, are optional.
  if (!sans) return "no Unicode font found (install fonts-dejavu-core); using the built-in font";
  if (!mono) mono = sans;
  ImGuiIO& io = ImGui::GetIO();
  // Built once; a later call reuses these ranges and its `extra_glyphs` have no effect.
  if (cjk && cjk_ranges().empty()) {
    ImFontGlyphRangesBuilder b;
    b.AddRanges(io.Fonts->GetGlyphRangesJapanese());
    b.AddRanges(io.Fonts->GetGlyphRangesChineseSimplifiedCommon());
    b.AddText(extra_glyphs.data(), extra_glyphs.data() + extra_glyphs.size());
    b.BuildRanges(&cjk_ranges());
  }
  // The five text styles in their order, so that the theme's lookup by
  // position finds them. Each merge of the CJK face costs a good part of a
  // second at start-up, so it goes into the styles of the interface and of
  // file contents, and into the small style (the status line's file name)
  // only when the interface itself is Chinese or Japanese.
  io.Fonts->Clear();
  std::array<ImFont*, 5> made{};
  for (size_t s = 0; s < kSizes.size(); ++s) {
    const auto& face = s == static_cast<size_t>(TextStyle::Monospace) ? *mono : *sans;
    ImFontConfig cfg;
    cfg.FontNo = face.second;
    made[s] = io.Fonts->AddFontFromFileTTF(face.first.c_str(), kSizes[s], &cfg, WESTERN);
    auto style = static_cast<TextStyle>(s);
    bool merge_cjk = style == TextStyle::Body || style == TextStyle::Monospace ||
                     (style == TextStyle::Small && cjk_language);
    if (made[s] && cjk && merge_cjk) {
      ImFontConfig c2;
      // Merging adds glyphs to the font added last, so this call has to follow directly after the
      // style's own face.
      c2.MergeMode = true;
      c2.FontNo = cjk->second;
      // Without oversampling, the thousands of CJK glyphs take less room in the atlas texture.
      c2.OversampleH = 1;
      c2.OversampleV = 1;
      // Noto CJK's line height is larger for its em than DejaVu's: scale it
      // so that both scripts show at the same apparent size.
      io.Fonts->AddFontFromFileTTF(cjk->first.c_str(), kSizes[s] * kCjkScale, &c2, cjk_ranges().Data);
    }
  }
  if (std::find(made.begin(), made.end(), nullptr) != made.end()) {
    io.Fonts->Clear();
    io.Fonts->AddFontDefault();
    return "the Unicode font could not be loaded; using the built-in font";
  }
  io.FontDefault = made[static_cast<size_t>(TextStyle::Body)];
  // Published only when all five fonts exist, so font() never sees a partly filled set from this
  // call.
  g_fonts = made;
  return std::nullopt;
}


}  // namespace quorlin_viewer::ui
