// The preview area inside the card: the view of each kind of content.
#include <imgui_internal.h>

#include <unistd.h>

#include <fmt/format.h>

#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/media/preview.hpp"
#include "quorlin-viewer/office/show.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

// Rows of the dump: at most the first 1 GiB of a larger file.
constexpr uint64_t kMaxHexRows = 67'108'864;

void message_view(const Message& m) {
  ImU32 red = ui::dark() ? IM_COL32(255, 115, 115, 255) : IM_COL32(255, 0, 0, 255);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  const char* b = m.text.data();
  const char* e = b + m.text.size();
  // Measured with wrapping only to get the height for vertical centring; the lines themselves are
  // split again below.
  ImVec2 size = ImGui::CalcTextSize(b, e, false, avail.x);
  ImVec2 start = ImGui::GetCursorPos();
  // Each wrapped line centred on its own.
  ImFont* f = ImGui::GetFont();
  float line_h = ImGui::GetTextLineHeight();
  // Text taller than the area starts at its top instead of above it.
  float y = start.y + std::max(0.0f, (avail.y - size.y) / 2);
  ImGui::PushStyleColor(ImGuiCol_Text, red);
  const char* p = b;
  while (p < e) {
    const char* end = f->CalcWordWrapPositionA(1.0f, p, e, avail.x);
    if (end == p) {  // not even one character fits: show one anyway
      // Without this step p would stay where it is and the loop would never end. Continuation
      // bytes are taken along, so a two-byte character such as C3 A9 is not split.
      end = p + 1;
      while (end < e && (static_cast<uint8_t>(*end) & 0xC0) == 0x80) ++end;
    }
    // The wrap position can lie beyond a line break, so the line is cut at the first one. If p is
    // already on a break the line is empty, yet y still moves down.
    const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl) end = nl;
    float w = ImGui::CalcTextSize(p, end).x;
    ImGui::SetCursorPos({start.x + std::max(0.0f, (avail.x - w) / 2), y});
    ImGui::TextUnformatted(p, end);
    y += line_h;
    p = end;
    // Drops the spaces at the break but at most one newline, so in "a\n\nb" the empty line between
    // the two letters is kept.
    while (p < e && (*p == ' ' || *p == '\n')) {
      bool was_nl = *p == '\n';
      ++p;
      if (was_nl) break;
    }
  }
  ImGui::PopStyleColor();
}

void encoding_row(Text& t) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("{}:", tr("TextPreviewWindow", "Encoding")).c_str());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(160);
  if (ImGui::BeginCombo("##enc", std::string(label(t.enc)).c_str())) {
    for (Enc e : ALL_ENCODINGS) {
      // Choosing the encoding already in use does nothing, which avoids a needless set_encoding.
      if (ImGui::Selectable(std::string(label(e)).c_str(), e == t.enc) && e != t.enc) set_encoding(t, e);
    }
    ImGui::EndCombo();
  }
}

// A view into t.text, valid only until the text is changed.
std::string_view row_text(const Text& t, uint64_t r) {
  const TextRow& row = t.rows[r];
  return std::string_view(t.text).substr(row.offset, row.length);
}

bool continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Measures unwrapped in the current font, so callers need the monospace font pushed, as text_view
// does.
float text_width(std::string_view s) {
  ImFont* f = ImGui::GetFont();
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

// The byte offset in `text` nearest to x pixels into a row.
size_t offset_at(const Text& t, uint64_t r, float x) {
  // Walks whole characters and stops at the first whose middle lies right of x. With 8-pixel
  // characters, x = 11 gives offset 1 and x = 13 gives offset 2. An x left of the row gives its
  // start, one beyond the text its end.
  std::string_view s = row_text(t, r);
  size_t i = 0;
  float w = 0;
  while (i < s.size()) {
    size_t n = 1;
    while (i + n < s.size() && continuation(s[i + n])) ++n;
    float cw = text_width(s.substr(i, n));
    if (w + cw / 2 > x) break;
    w += cw;
    i += n;
  }
  return t.rows[r].offset + i;
}

// The selection is made with the mouse (press, drag; Shift extends) and
// copied with Ctrl+C; Ctrl+A selects everything.
void selection_keys(Text& t) {
  ImGuiIO& io = ImGui::GetIO();
  // Without the focus test, the shortcuts would also act while another window has the keyboard.
  if (!ImGui::IsWindowFocused(ImGuiFocusedFlags_ChildWindows) || !io.KeyCtrl) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A))) {
    t.sel_anchor = 0;
    t.sel_caret = t.text.size();
  }
  // An empty selection leaves the clipboard as it was.
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C)) && t.sel_anchor != t.sel_caret) {
    // Dragging backwards puts the caret before the anchor, so the two are ordered before use.
    size_t a = std::min(t.sel_anchor, t.sel_caret), b = std::max(t.sel_anchor, t.sel_caret);
    ImGui::SetClipboardText(t.text.substr(a, b - a).c_str());
  }
}

// Draws one row and lets it handle the mouse. The selection rectangle is added before the text so
// that it lies behind the letters.
void text_row(Text& t, uint64_t r, float row_h, ImU32 sel_col) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  std::string_view s = row_text(t, r);
  const TextRow& row = t.rows[r];
  size_t a = std::min(t.sel_anchor, t.sel_caret), b = std::max(t.sel_anchor, t.sel_caret);
  size_t end = row.offset + row.length;
  // A selection starting exactly at the row's end still counts, since it may take in the line
  // break. That break is shown as one extra space: for a row at 10 with length 5 and a selection
  // from 12 to 20, bytes 12 to 15 are marked plus the space. Empty rows become visible in a
  // selection the same way.
  if (a != b && a <= end && b > row.offset) {
    size_t from = std::max<size_t>(a, row.offset), to = std::min(b, end);
    float x0 = text_width(s.substr(0, from - row.offset));
    float x1 = text_width(s.substr(0, to - row.offset)) + (b > end ? text_width(" ") : 0.0f);
    ImGui::GetWindowDrawList()->AddRectFilled({p.x + x0, p.y}, {p.x + x1, p.y + row_h}, sel_col);
  }
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  // The row reacts across the full width of the area, so a click right of a short line puts the
  // caret at its end.
  float width = std::max(ImGui::GetContentRegionAvail().x, text_width(s));
  ImGuiIO& io = ImGui::GetIO();
  bool over = ImGui::IsWindowHovered() && io.MousePos.y >= p.y && io.MousePos.y < p.y + row_h &&
              io.MousePos.x >= p.x - 8 && io.MousePos.x < p.x + width;
  if (!over) return;
  size_t at = offset_at(t, r, io.MousePos.x - p.x);
  if (ImGui::IsMouseClicked(0)) {
    // With Shift the old anchor stays and only the caret moves, which extends the selection.
    if (!io.KeyShift) t.sel_anchor = at;
    t.sel_caret = at;
    t.selecting = true;
  } else if (t.selecting && ImGui::IsMouseDown(0)) {
    t.sel_caret = at;
  }
}

void text_view(Text& t) {
  if (t.truncated) ui::weak_label(fmt::format("First {} shown.", "32.0 MB"));
  encoding_row(t);
  ImFont* mono = ui::font(ui::TextStyle::Monospace);
  float advance = mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, "M").x;
  float row_h = mono->FontSize;
  // The release is checked here and not in the rows, so a drag also ends when the button is let go
  // outside every row.
  if (!ImGui::IsMouseDown(0)) t.selecting = false;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImGui::GetStyleColorVec4(ImGuiCol_FrameBg));
  ImGui::PushFont(mono);
  ImU32 sel = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
  // The font stays pushed around this call because the rows are both drawn and measured with it.
  // The width is the longest row in columns plus 2 spare ones.
  ui::virtual_rows("text", t.rows.size(), row_h, advance * static_cast<float>(t.widest + 2), t.top,
                   [&](uint64_t first, uint64_t count) {
                     selection_keys(t);
                     for (uint64_t r = first; r < first + count; ++r) text_row(t, r, row_h, sel);
                   });
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

void hex_view(Hex& h) {
  ImFont* mono = ui::font(ui::TextStyle::Monospace);
  float row_h = mono->FontSize;
  // A partly filled last row counts as a row: 33 bytes make 3.
  uint64_t rows = std::min((h.len + 15) / 16, kMaxHexRows);
  float width = mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, "M").x * 80;
  ImGui::PushFont(mono);
  ui::virtual_rows("hex", rows, row_h, width, h.top, [&](uint64_t first, uint64_t count) {
    std::vector<uint8_t> buf(count * 16, 0);
    // Only the rows being shown are read, at an explicit offset, so the file's own position plays
    // no part. An error or the end of the file gives no lines.
    ssize_t got = ::pread(*h.file, buf.data(), buf.size(), static_cast<off_t>(first * 16));
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    for (size_t off = 0; off < n; off += 16) {
      // The last line can be shorter: 35 bytes read give lines of 16, 16 and 3, so the zero
      // filling of the buffer is not shown as data.
      std::string line = hex_line(first * 16 + off, std::span(buf).subspan(off, std::min<size_t>(16, n - off)));
      ImGui::TextUnformatted(line.data(), line.data() + line.size());
    }
  });
  ImGui::PopFont();
}

}  // namespace

void App::body(ui::Ctx& ctx) {
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // The outer child does not scroll; the text and hex views keep their own scroll position in top.
  // EndChild is called whatever BeginChild returns, as ImGui requires.
  ImGui::BeginChild("body", avail, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  // content holds one kind at a time, so at most one of these branches runs.
  if (auto* i = std::get_if<Image>(&content)) {
    image(i->tiles, i->width, i->height);
  } else if (auto* p = std::get_if<Pdf>(&content)) {
    image(p->tiles, p->width, p->height);
  } else if (auto* o = std::get_if<Office>(&content)) {
    if (o->blocks) office::show(o->blocks);
  } else if (auto* t = std::get_if<Text>(&content)) {
    text_view(*t);
  } else if (auto* h = std::get_if<Hex>(&content)) {
    hex_view(*h);
  } else if (auto* md = std::get_if<Media>(&content)) {
    media::page(ctx, *md);
  } else if (auto* m = std::get_if<Message>(&content)) {
    message_view(*m);
  }
  ImGui::EndChild();
}

}  // namespace quorlin_viewer
