// Rich Text Format to plain text: one forward pass with a stack of groups,
// ignored destinations dropped, Unicode escapes with their fallbacks, and
// 8-bit bytes decoded by the document's code page.
#include <algorithm>
#include <charconv>
#include <tuple>
#include <string_view>

#include "quorlin-viewer/office/blocks.hpp"
#include "quorlin-viewer/office/codepage.hpp"
#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

// Groups nest at most this deep; deeper braces still balance but save
// nothing new (a file of only opening braces cannot grow the stack).
constexpr size_t MAX_GROUPS = 1 << 16;

// Groups that hold tables, metadata or embedded data instead of body text. Any of these words
// silences the rest of its group, nested groups included.
constexpr std::string_view IGNORED[] = {"fonttbl",   "colortbl", "stylesheet", "info",       "pict",
                                        "object",    "themedata", "colorschememapping", "datastore",
                                        "latentstyles", "listtable", "listoverridetable", "rsidtbl", "xmlnstbl"};

bool letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
int hexval(uint8_t c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Reader {
  std::string text;
  // The skip flag and fallback count in force before each open brace, put back at its closing
  // brace.
  std::vector<std::pair<bool, int64_t>> stack;
  size_t overflow = 0;  // braces opened beyond MAX_GROUPS
  bool skip = false;
  // How many fallback characters follow each Unicode escape.
  int64_t uc = 1;
  // Fallback characters still to be swallowed.
  int64_t to_skip = 0;
  // Bytes wait here undecoded, so that a character made of several bytes reaches the decoder
  // whole. Anything else written to text must flush first, or the order would change.
  std::vector<uint8_t> pending;
  Decoder decoder;

  void flush() {
    if (pending.empty()) return;
    text += decoder.decode(pending);
    pending.clear();
  }
  void emit(char32_t c) {
    flush();
    // Counted down before the skip test, so fallbacks are used up even inside a dropped group.
    if (to_skip > 0) {
      --to_skip;
      return;
    }
    if (skip) return;
    append_utf8(text, c);
  }
  void brk(char c) {
    flush();
    if (!skip) text += c;
  }
  void byte(uint8_t b) {
    if (to_skip > 0) {
      --to_skip;
      return;
    }
    if (skip) return;
    pending.push_back(b);
  }

  void word(std::string_view name, std::optional<int64_t> param) {
    for (auto d : IGNORED) {
      if (name == d) {
        skip = true;
        return;
      }
    }
    if (name == "u") {
      int64_t n = param.value_or(0);
      // Values above 32767 are written as negative 16-bit numbers: -3913 becomes 61623, which is
      // U+F0B7.
      if (n < 0) n += 65536;
      // Surrogate halves and values beyond Unicode become the replacement character, since they
      // have no valid UTF-8 form.
      char32_t c = (n < 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) ? 0xFFFD : static_cast<char32_t>(n);
      flush();
      if (!skip) append_utf8(text, c);
      to_skip = uc;
    } else if (name == "uc") {
      // Clamped so that a wild count cannot swallow the text after an escape.
      uc = param ? std::clamp<int64_t>(*param, 0, 10) : 1;
    } else if (name == "ansicpg") {
      decoder = codepage(param ? (*param <= 0 ? 0 : *param) : 1252);
    } else if (name == "par" || name == "row" || name == "line" || name == "sect" || name == "page") {
      brk('\n');
    } else if (name == "tab" || name == "cell") {
      brk('\t');
    } else if (name == "emdash") {
      emit(0x2014);
    } else if (name == "endash") {
      emit(0x2013);
    } else if (name == "bullet") {
      emit(0x2022);
    } else if (name == "lquote" || name == "rquote") {
      emit('\'');
    } else if (name == "ldblquote" || name == "rdblquote") {
      emit('"');
    }
  }

  void run(std::span<const uint8_t> b) {
    size_t i = 0, n = b.size();
    while (i < n) {
      uint8_t c = b[i];
      if (c == '{') {
        if (stack.size() < MAX_GROUPS) stack.emplace_back(skip, uc);
        else ++overflow;
        ++i;
      } else if (c == '}') {
        // Unsaved braces are the innermost ones, so they have to close first; popping the stack
        // here would restore an outer group's state too early. A closing brace with nothing open
        // is ignored.
        if (overflow > 0) {
          --overflow;
        } else if (!stack.empty()) {
          std::tie(skip, uc) = stack.back();
          stack.pop_back();
        }
        ++i;
      } else if (c == '\n' || c == '\r') {
        // Raw line ends are only layout of the file; breaks in the text come from control words.
        ++i;
      } else if (c >= 0x80) {
        byte(c);
        ++i;
      } else if (c != '\\') {
        emit(c);
        ++i;
      } else {
        // A lone backslash at the end of the input stops the pass; the flush after the loop still
        // writes waiting bytes.
        if (i + 1 >= n) break;
        uint8_t d = b[i + 1];
        if (letter(d)) {
          size_t j = i + 1;
          while (j < n && letter(b[j])) ++j;
          std::string_view name(reinterpret_cast<const char*>(b.data() + i + 1), j - i - 1);
          std::optional<int64_t> param;
          size_t k = j;
          if (k < n && b[k] == '-') ++k;
          size_t d0 = k;
          while (k < n && digit(b[k])) ++k;
          if (k > d0) {
            int64_t v = 0;
            auto [p, ec] = std::from_chars(reinterpret_cast<const char*>(b.data() + j),
                                           reinterpret_cast<const char*>(b.data() + k), v);
            // A number too large for 64 bits leaves the word without a parameter, yet its digits
            // are still consumed.
            if (ec == std::errc{}) param = v;
            j = k;
          }
          // Without digits a lone minus is not part of the word.
          if (j < n && b[j] == ' ') ++j;
          word(name, param);
          i = j;
        } else if (d == '\\' || d == '{' || d == '}') {
          emit(d);
          i += 2;
        } else if (d == '_') {
          emit('-');
          i += 2;
        } else if (d == '~') {
          emit(0xA0);
          i += 2;
        } else if (d == '\n' || d == '\r') {
          emit('\n');
          i += 2;
        } else if (d == '\'') {
          if (n - i < 4) break;
          int hi = hexval(b[i + 2]), lo = hexval(b[i + 3]);
          // Bad hex digits produce nothing, but all four bytes are passed over.
          if (hi >= 0 && lo >= 0) byte(static_cast<uint8_t>(hi * 16 + lo));
          i += 4;
        } else if (d == '*') {
          // Drops the rest of the group, whichever word follows the star.
          skip = true;
          i += 2;
        } else {
          i += 2;
        }
      }
    }
    flush();
  }
};

}  // namespace

std::string rtf(std::span<const uint8_t> bytes) {
  Reader r;
  r.run(bytes);
  // The move is needed because a member of a local object is otherwise copied on return.
  return std::move(r.text);
}

}  // namespace quorlin_viewer::office
