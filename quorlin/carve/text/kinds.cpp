// What kind of text a text's first bytes show: markup, C source, e-mail,
// scripts, project files, or a binary file's signature.
#include <array>
#include <cstring>
#include <string_view>

#include "quorlin/carve/text.hpp"

namespace quorlin::recover::text {

namespace {

constexpr uint32_t CR = 13, LF = 10, TAB = 9;

// The bytes with everything beyond the available ones reading as 0.
struct View {
  std::span<const uint8_t> b;
  uint64_t avail, n;
  uint8_t at(uint64_t i) const { return i < avail && i < b.size() ? b[i] : 0; }
  // The text at the offset, wholly within n and the available bytes.
  bool has(uint64_t off, std::string_view t) const {
    if (off + t.size() > n || off + t.size() > avail || off + t.size() > b.size()) return false;
    return std::memcmp(b.data() + off, t.data(), t.size()) == 0;
  }
};

// The bytes a kind's signature begins with, and the bytes its second byte
// is among (tables: `detect` runs on every block of a carved text).
constexpr std::array<bool, 256> bytes_of(std::string_view set) {
  std::array<bool, 256> t{};
  for (char c : set) t[uint8_t(c)] = true;
  return t;
}
constexpr auto kLead = bytes_of("!#-/<MR{\x89\xEF");
constexpr auto kNext = bytes_of("!*-/<?PZ\\eipx\xBB");

bool eol(uint32_t p) { return p == CR || p == LF; }
bool blank(uint32_t p) { return p == TAB || p == ' '; }

constexpr std::string_view kKeywords[] = {
    "$Header", "$Id:", "This file", "THIS FILE", "THIS CODE", "A Bison", "This is a part", "Automatically",
    "Copyright", "\xA9 Copyright", "Meta object code", "For conditions of distribution", "Interface definition",
    "This C++", "A C++", "BUILD", "GRUB"};

uint32_t file_name_test(const View& v, uint64_t i, uint32_t P, uint32_t C) {
  if (v.at(i) <= 0x20 || i >= v.avail || i + 2 >= v.n) return script(v.b, v.avail, v.n, P, C);
  for (uint64_t j = i; j + 3 <= v.n; ++j) {
    uint8_t c = v.at(j);
    if (c <= 0x20) break;
    if (c != '.') continue;
    uint8_t c1 = v.at(j + 1), c2 = v.at(j + 2);
    if ((c1 == 'C' || c1 == 'H' || c1 == 'c' || c1 == 'h') && (c2 <= 0x20 || c2 == ':' || c2 == 'P' || c2 == 'p'))
      return kCSource;
    if ((c1 == 'S' || c1 == 's') && c2 <= 0x20) return kCSource;
    break;
  }
  return script(v.b, v.avail, v.n, P, C);
}

}  // namespace

uint32_t script(std::span<const uint8_t> b, uint64_t avail, uint64_t n, uint32_t P, uint32_t C) {
  if (P == '*' || P == '/' || (C != kXml && C != kHtml && C != kXsl)) return 0;
  View v{b, avail, n};
  bool indented = false;
  for (uint64_t i = 2; i + 2 <= n; ++i) {
    uint8_t c = v.at(i);
    if ((c == '<' && v.at(i + 1) == '/') || v.has(i, "&gt;") || v.has(i, "&lt;") || v.has(i, "function") ||
        v.has(i, "var "))
      return 0;
    if (blank(c)) {
      uint8_t before = v.at(i - 1);
      if (before != TAB && before != LF && before != ' ') indented = true;
    }
  }
  return indented ? kCSource : 0;
}

uint32_t tail(std::span<const uint8_t> b, uint64_t avail, uint64_t n, uint32_t P, uint32_t C, uint32_t,
              bool later, bool mid_line) {
  View v{b, avail, n};
  if (v.has(0, "#pra")) {
    if (n >= 13 && mid_line && v.has(0, "#pragma once")) {
      if (!blank(P)) return kCSource;
      return later && C != kCSource ? kCSource : 0;
    }
    return 0;
  }
  if (!(v.has(0, "/*") || v.has(0, "//"))) return 0;
  // In a page or an XML text, a sector that begins with a comment of C's
  // form goes on with the markup's own lines (a script's or a style's
  // comment, a code sample, a URL cut at the sector, a wiki's emphasis
  // in the page): no C source begins there.
  if (C == kXml || C == kHtml || C == kXsl) return 0;
  if (!(((P != '/' && mid_line) || (later && C != kCSource)) && C != kXcode)) return script(b, avail, n, P, C);
  if (P == 0) return kCSource;
  enum { Out, Block, Line } state = Out;
  uint64_t i = 0;
  bool stopped = false;
  while (i + 2 <= n) {
    uint8_t c = v.at(i), d = v.at(i + 1);
    if (state == Out && c == '/' && d == '*') {
      state = Block;
      i += 2;
    } else if (state == Out && c == '/' && d == '/') {
      state = Line;
      i += 2;
    } else if (state == Block && c == '*' && d == '/') {
      state = Out;
      i += 2;
    } else if (state == Line && c == LF) {
      state = Out;
      ++i;
    } else if (c <= 0x20 || c == '*' || c == '+' || c == '-' || c == '/') {
      ++i;
    } else {
      stopped = true;
      break;
    }
  }
  if (!stopped) return script(b, avail, n, P, C);
  if (state == Out) {
    if (i >= 64 && i + 1 < n && ((P != '/' && mid_line) || (C != kCSource && C != kRc)))
      if (v.has(i, "#include") || v.has(i, "#ifndef")) return kCSource;
    return script(b, avail, n, P, C);
  }
  if (i + 1 >= n) return script(b, avail, n, P, C);
  for (auto k : kKeywords) {
    if (!v.has(i, k)) continue;
    if (P != '"') return kCSource;
    if (n > avail) return kCSource;
    for (uint64_t j = i; j < n; ++j) {
      uint8_t c = v.at(j);
      if (c == LF) return kCSource;
      if (c == '"') return file_name_test(v, i, P, C);
    }
    return kCSource;
  }
  return file_name_test(v, i, P, C);
}

uint32_t detect(std::span<const uint8_t> b, uint64_t avail, uint64_t n, uint32_t P, uint32_t C) {
  View v{b, avail, n};
  if (avail <= 1 || b.size() <= 1 || n < 4) return 0;
  const uint8_t b0 = v.at(0), b1 = v.at(1);
  if (!kLead[b0] || !kNext[b1]) return 0;
  const uint32_t w = uint32_t(v.at(0)) | uint32_t(v.at(1)) << 8 | uint32_t(v.at(2)) << 16 | uint32_t(v.at(3)) << 24;
  if (b0 == 0xEF && b1 == 0xBB && v.at(2) == 0xBF) return kUtf8Bom;
  if (v.has(0, "<?XM") || v.has(0, "<?xm")) return kXml;
  if (v.has(0, "<!DO") || v.has(0, "<!do"))
    return n >= 15 && avail >= 14 && v.has(10, "xsl:") ? kXsl : kHtml;
  if ((b0 == 0x89 && v.has(1, "PNG")) || v.has(0, "!<ar") || (v.has(0, "MZ") && v.at(3) == 0 && n >= 4)) return kBinary;
  if (n >= 8 && v.has(0, "{\\rtf1\\")) return kRtf;
  if (n >= 49 && v.has(0, "//Microsoft Visual C++ generated resource script")) return kRc;
  if (n >= 13 && v.has(0, "Return-Path:")) {
    if (!(C == kMail && (P == '-' || P == LF))) return kMail;
    if (n < 28) return 0;
    for (uint64_t i = 12; i + 16 <= n; ++i)
      if (v.at(i) == LF) return v.has(i + 1, "X-Original-To:") ? kMail : 0;
    return 0;
  }
  // The general rules.
  if (C <= 1 && eol(P)) return 0;
  if (n >= 14 && v.has(0, "// !$*UTF8*$!") && !(eol(P) && C == kXcode)) return kXcode;
  if (n >= 12 && v.has(0, "<xsd:schema") && !(eol(P) && C == kXsd) && !blank(P)) return kXsd;
  if (v.has(0, "--[[") && !(eol(P) && C == kLua)) return kLua;
  if (v.has(0, "#!") && !(eol(P) && C == kShell)) {
    if (P == 0) return kShell;
    if (n <= avail) {
      uint64_t i = 2;
      while (i < n && blank(v.at(i))) ++i;
      uint8_t c = v.at(i);
      if (i < n && (c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return kShell;
    }
  }
  if (n >= 40 && v.has(0, "Microsoft Visual Studio Solution File, ") && !(eol(P) && C == kSolution)) return kSolution;
  const bool later = C > 1, mid_line = !eol(P);
  auto comments = [&] { return tail(b, avail, n, P, C, w, later, mid_line); };
  if ((C == 0 || C == 1 || C == kCSource || C == kRc || C == kXsl || C == kShell) &&
      (eol(P) || P == '+' || P == '-' || P == '['))
    return comments();
  // The quoted include and "#ifn".
  enum class Case { None, Blank, Quote, Other };
  auto include_case = [&](Case c) -> uint32_t {
    if (c == Case::Blank) {
      if (n < 7) return kCSource;
      bool lf_seen = false;
      for (uint64_t i = 6; i < n; ++i) {
        uint8_t before = v.at(i - 2);
        if (before == P && v.at(i - 1) == '#') return comments();
        if (before == LF && !lf_seen) {
          lf_seen = true;
          if ((v.at(i - 1) == '/' && (v.at(i) == '/' || v.at(i) == '*'))) return comments();
        }
      }
      return kCSource;
    }
    if (c == Case::Quote) {
      if (C == kHtml) return kCSource;
      if (n > avail) return comments();
      for (uint64_t i = 4; i < n; ++i) {
        uint8_t x = v.at(i);
        if (x < 0x20) return kCSource;
        if (x == '"') return comments();
      }
      return comments();
    }
    return kCSource;
  };
  auto case_of_p = [&] { return blank(P) ? Case::Blank : P == '"' ? Case::Quote : Case::Other; };
  if (v.has(0, "#inc")) {
    if (!(n >= 9 && n != 9 && n <= avail && v.at(8) <= 0x20)) return 0;
    uint64_t i = 9;
    while (i < n && v.at(i) <= 0x20) ++i;
    if (i >= n) return 0;
    if (v.at(i) == '"') return include_case(case_of_p());
    if (v.at(i) == '<') {
      if (blank(P)) return include_case(Case::Blank);
      if (P == '"') return include_case(Case::Quote);
      return kCSource;
    }
    return 0;
  }
  if (v.has(0, "#ifn")) return include_case(case_of_p());
  return comments();
}

}  // namespace quorlin::recover::text
