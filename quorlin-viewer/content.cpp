// Display rows of a text preview and changing its encoding.
#include "quorlin-viewer/content.hpp"

#include <algorithm>

namespace quorlin_viewer {
namespace {

// A row holds at most this many bytes; a longer line goes on in the next
// row, so that drawing a row never walks megabytes of one line.
constexpr size_t kRowBytes = 2048;

bool continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

uint32_t count_chars(std::string_view s) {
  return static_cast<uint32_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

// Walks the rows of `s`, handing each one's offset and length to
// `emit`; returns whether the text ends with a line end (a last, empty
// row follows it).
template <class Emit>
bool walk_rows(std::string_view s, Emit&& emit) {
  size_t pos = 0;
  bool ended = true;
  while (pos < s.size()) {
    // A line ends at a line feed, a CR LF pair or a CR alone (old Mac
    // text); a CR stays in its row, where it is not drawn. The line's end
    // is looked up once: searching again from every row's start would walk
    // the rest of a long line once per row.
    size_t brk = s.find_first_of("\r\n", pos);
    size_t end = brk == std::string_view::npos ? s.size() : brk;
    size_t next = end + 1;
    if (brk != std::string_view::npos && s[brk] == '\r') {
      end = brk + 1;
      next = end < s.size() && s[end] == '\n' ? end + 1 : end;
    }
    while (true) {
      size_t cut = std::min(end, pos + kRowBytes);
      while (cut < end && cut > pos && continuation(s[cut])) --cut;
      if (cut == pos) cut = std::min(end, pos + kRowBytes);  // no character start: cut anyway
      if (cut + 1 == end && s[cut] == '\r') cut = end;       // no row of a lone CR
      emit(pos, cut - pos);
      pos = cut;
      if (cut == end) break;
    }
    ended = brk != std::string_view::npos;
    pos = next;
  }
  return ended;
}

}  // namespace

void layout_rows(Text& t) {
  t.rows.clear();
  t.widest = 0;
  t.top = 0;
  t.sel_anchor = t.sel_caret = 0;
  t.selecting = false;
  std::string_view s = t.text;
  // Counted first, so that the rows are allocated once at their size: a
  // text of blank lines has as many rows as bytes.
  size_t count = 1;
  walk_rows(s, [&](size_t, size_t) { ++count; });
  t.rows.reserve(count);
  bool ended = walk_rows(s, [&](size_t offset, size_t length) {
    uint16_t chars = static_cast<uint16_t>(count_chars(s.substr(offset, length)));
    t.rows.push_back({static_cast<uint32_t>(offset), static_cast<uint16_t>(length), chars});
    t.widest = std::max<uint32_t>(t.widest, chars);
  });
  if (ended) t.rows.push_back({static_cast<uint32_t>(s.size()), 0, 0});
}

void set_encoding(Text& t, Enc e) {
  t.enc = e;
  t.text = enc::decode(e, t.bytes);
  layout_rows(t);
}

}  // namespace quorlin_viewer
