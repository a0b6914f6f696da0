// The pull reader and the attribute and number helpers of the XML readers.
#include "quorlin-viewer/office/xml.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

// Nesting deeper than this is treated as malformed (bounds the stack).
constexpr size_t MAX_DEPTH = 4096;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Looser than the XML name rules: whatever is not a delimiter counts. '&' is let through, so
// next() tests for it separately in references.
bool name_char(char c) { return !space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\''; }

// Walks the attributes of a raw area, calling f(qname, raw value); false
// when the area is malformed (the walk stops there).
template <class F>
bool each_attr(std::string_view a, F&& f) {
  size_t i = 0;
  while (true) {
    while (i < a.size() && space(a[i])) ++i;
    if (i >= a.size()) return true;
    size_t n0 = i;
    while (i < a.size() && name_char(a[i])) ++i;
    std::string_view name = a.substr(n0, i - n0);
    while (i < a.size() && space(a[i])) ++i;
    // An attribute without a value is malformed.
    if (name.empty() || i >= a.size() || a[i] != '=') return false;
    ++i;
    while (i < a.size() && space(a[i])) ++i;
    if (i >= a.size() || (a[i] != '"' && a[i] != '\'')) return false;
    char q = a[i++];
    size_t v0 = i;
    size_t end = a.find(q, i);
    if (end == std::string_view::npos) return false;
    // A true result from f ends the walk early and counts as success, so the rest of the area is
    // not checked then. Values are passed on raw, with references unresolved.
    if (f(name, a.substr(v0, end - v0))) return true;
    i = end + 1;
  }
}

// Takes the part between '&' and ';', so "#x41" and "#65" both give the letter A. Names without
// '#' give none and are left to predefined().
std::optional<char32_t> char_ref(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // All digits must be used up, which rejects "#12z"; values too large for 32 bits fail as well.
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  // Only characters that XML allows: no surrogates, and no control characters besides tab, line
  // feed and carriage return.
  bool ok = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
            (v >= 0x10000 && v <= 0x10FFFF);
  if (!ok) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<std::string_view> predefined(std::string_view name) {
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  return std::nullopt;
}

}  // namespace

std::string_view local_name(std::string_view q) {
  size_t c = q.find(':');
  return c == std::string_view::npos ? q : q.substr(c + 1);
}

std::string_view Event::local() const { return local_name(name); }

// Keeps only a view. The names, texts and attributes of events point into it too, so the bytes
// must outlive the reader and its events.
XmlReader::XmlReader(std::span<const uint8_t> bytes)
    : s_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

// Ends the reading for good: each later call returns none, so a caller's loop stops just as at the
// end of input. failed_ keeps the two cases apart.
std::optional<Event> XmlReader::fail() {
  failed_ = true;
  pos_ = s_.size();
  return std::nullopt;
}

// Gives one event per call and moves pos_ past it. Text is cut at references: "a&amp;b" comes as
// text "a", reference "amp" and text "b", which callers join again with general_ref.
std::optional<Event> XmlReader::next() {
  if (failed_ || pos_ >= s_.size()) return std::nullopt;
  Event e;
  if (s_[pos_] == '&') {
    size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos) return fail();
    e.kind = Ev::Ref;
    e.name = s_.substr(pos_ + 1, semi - pos_ - 1);
    if (e.name.empty()) return fail();
    // Without this check a stray '&' would swallow text and tags up to some distant ';'.
    for (char c : e.name) {
      if (!name_char(c) || c == '&') return fail();
    }
    pos_ = semi + 1;
    return e;
  }
  if (s_[pos_] != '<') {
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '<' && s_[end] != '&') ++end;
    e.kind = Ev::Text;
    e.text = s_.substr(pos_, end - pos_);
    pos_ = end;
    return e;
  }
  std::string_view rest = s_.substr(pos_);
  auto skip_to = [&](std::string_view close) -> std::optional<Event> {
    size_t end = s_.find(close, pos_);
    if (end == std::string_view::npos) return fail();
    pos_ = end + close.size();
    return Event{};
  };
  // These three must be tested before the general "<!" below, which is a prefix of two of them.
  // Each yields a default Event without text.
  if (rest.starts_with("<!--")) return skip_to("-->");
  if (rest.starts_with("<![CDATA[")) return skip_to("]]>");
  if (rest.starts_with("<?")) return skip_to("?>");
  if (rest.starts_with("<!")) {
    // A declaration, with an internal subset in brackets passed over whole.
    size_t i = pos_ + 2;
    int bracket = 0;
    char quote = 0;
    for (; i < s_.size(); ++i) {
      char c = s_[i];
      // Quotes are followed because an entity value in the internal subset may contain '>' or
      // brackets.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++bracket;
      } else if (c == ']') {
        --bracket;
      } else if (c == '>' && bracket <= 0) {
        break;
      }
    }
    if (i >= s_.size()) return fail();
    pos_ = i + 1;
    return Event{};
  }
  bool closing = rest.size() > 1 && rest[1] == '/';
  size_t i = pos_ + (closing ? 2 : 1);
  size_t n0 = i;
  while (i < s_.size() && name_char(s_[i])) ++i;
  std::string_view name = s_.substr(n0, i - n0);
  if (name.empty()) return fail();
  // The tag ends at the first '>' outside quotes.
  size_t a0 = i;
  char quote = 0;
  for (; i < s_.size(); ++i) {
    char c = s_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>' || c == '<') {
      // A '<' outside quotes also stops the scan, so an unfinished tag fails below instead of
      // running into the next one.
      break;
    }
  }
  if (i >= s_.size() || s_[i] != '>') return fail();
  e.name = name;
  if (closing) {
    for (size_t k = a0; k < i; ++k) {
      if (!space(s_[k])) return fail();
    }
    // Compares the full name, prefix included, with the innermost open element, so crossed or
    // surplus end tags fail.
    if (open_.empty() || open_.back() != name) return fail();
    open_.pop_back();
    e.kind = Ev::End;
  } else {
    // The name stops before '/', so in "<a/>" the slash is at a0 and '>' one after it, which makes
    // the element empty with no attributes. The slash is then cut from the attribute area.
    bool empty = i > a0 && s_[i - 1] == '/';
    e.attrs = s_.substr(a0, i - a0 - (empty ? 1 : 0));
    // This callback never stops the walk, so the whole area is checked once here. attr and
    // rel_attr can therefore ignore the result of each_attr.
    if (!each_attr(e.attrs, [](std::string_view, std::string_view) { return false; })) return fail();
    if (empty) {
      e.kind = Ev::Empty;
    } else {
      // Only elements with content go on the stack; an empty one has no end tag to match.
      if (open_.size() >= MAX_DEPTH) return fail();
      open_.push_back(name);
      e.kind = Ev::Start;
    }
  }
  pos_ = i + 1;
  return e;
}

// Resolves a reference in text. An entity that is neither numeric nor predefined adds nothing,
// whereas in an attribute value it makes the whole value none.
std::string general_ref(std::string_view name) {
  if (auto c = char_ref(name)) {
    std::string out;
    append_utf8(out, *c);
    return out;
  }
  if (auto p = predefined(name)) return std::string(*p);
  return {};
}

// Turns each line end into a single line feed: "a\r\nb\rc" becomes "a\nb\nc".
std::string normalise_eol(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Line ends are normalised between references only, so a carriage return written as "&#13;"
// survives. The one failure is an '&' with no ';' after it.
std::optional<std::string> text_of(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    out += normalise_eol(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    size_t semi = raw.find(';', amp);
    if (semi == std::string_view::npos) return std::nullopt;
    out += general_ref(raw.substr(amp + 1, semi - amp - 1));
    i = semi + 1;
  }
  return out;
}

namespace {

// Attribute-value normalisation; none for a reference that is not a
// character reference or a predefined entity.
std::optional<std::string> normalise_value(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out += ' ';
      // A CR LF pair gives one space, not two. White space written as a character reference takes
      // the branch below and is kept as it is.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out += ' ';
    } else if (c == '&') {
      size_t semi = raw.find(';', i);
      if (semi == std::string_view::npos) return std::nullopt;
      std::string_view name = raw.substr(i + 1, semi - i - 1);
      if (auto ch = char_ref(name)) {
        append_utf8(out, *ch);
      } else if (auto p = predefined(name)) {
        out += *p;
      } else {
        return std::nullopt;
      }
      // The loop's own increment then steps past the ';'.
      i = semi;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Takes the first attribute whose name matches after its prefix is removed. None means either that
// it is missing or that its value holds a reference that cannot be resolved.
std::optional<std::string> attr(const Event& e, std::string_view local) {
  std::optional<std::string_view> raw;
  each_attr(e.attrs, [&](std::string_view q, std::string_view v) {
    if (local_name(q) != local) return false;
    raw = v;
    return true;
  });
  if (!raw) return std::nullopt;
  return normalise_value(*raw);
}

// Requires a prefix: with id="7" r:id="rId1", attr gives "7" for "id" but this gives "rId1". The
// value is returned raw, with references unresolved.
std::optional<std::string> rel_attr(const Event& e, std::string_view local) {
  std::optional<std::string> out;
  each_attr(e.attrs, [&](std::string_view q, std::string_view v) {
    size_t c = q.find(':');
    if (c == std::string_view::npos || q.substr(c + 1) != local) return false;
    out = std::string(v);
    return true;
  });
  return out;
}

// A switch element such as b counts as on by its mere presence, and only an explicit off value
// turns it off.
bool on(const Event& e) {
  auto v = attr(e, "val");
  if (!v) return true;
  return !(*v == "0" || *v == "none" || *v == "false");
}

// Needs exactly six characters, so longer forms must be cut first, as resolve_colour does.
// "FF8000" gives 255, 128, 0.
std::optional<Rgb> hex_rgb(std::string_view t) {
  if (t.size() != 6) return std::nullopt;
  std::string_view d = t;
  if (d[0] == '+') d.remove_prefix(1);
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, 16);
  if (ec != std::errc{} || p != d.data() + d.size() || d.empty()) return std::nullopt;
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The whole text must be digits after an optional plus sign. White space, a minus sign or a value
// beyond 64 bits gives none, so callers trim where spaces may occur.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  // Values above 32 bits are refused rather than cut: 4294967296 would otherwise turn into 0.
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// from_chars ignores the locale, so the decimal sign is always a point. It also accepts "inf" and
// "nan", so callers that need a range must test it.
std::optional<double> parse_f64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Unicode white space (the White_Space property) as UTF-8 sequences.
constexpr std::string_view WIDE_SPACES[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                                            "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                            "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                                            "\u3000"};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Strips the front, then the back, until a pass finds nothing more, since ASCII and wide spaces
// may be mixed. Wide ones are compared as whole UTF-8 sequences, so no other character is ever cut
// apart.
std::string trim(std::string_view s) {
  bool more = true;
  while (more && !s.empty()) {
    more = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      more = true;
      continue;
    }
    for (auto w : WIDE_SPACES) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        more = true;
        break;
      }
    }
  }
  more = true;
  while (more && !s.empty()) {
    more = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      more = true;
      continue;
    }
    for (auto w : WIDE_SPACES) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        more = true;
        break;
      }
    }
  }
  return std::string(s);
}

// A repeat count that is missing, unreadable or zero counts as 1. Larger ones are capped, so
// "1000" gives 256 and a short element cannot expand without bound.
uint32_t rep(const Event& e, std::string_view local) {
  auto v = attr(e, local);
  if (!v) return 1;
  auto n = parse_u64(*v);
  if (!n || *n == 0) return 1;
  return *n > 256 ? 256 : static_cast<uint32_t>(*n);
}

}  // namespace quorlin_viewer::office
