// The block walk of text detection: per 512-byte block, character
// statistics become likelihood weights for text and for binary data, and
// the verdicts decide how far the text runs.
#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <utility>

#include "quorlin/carve/text.hpp"
#include "quorlin/carve/text/internal.hpp"

namespace quorlin::recover::text {

namespace {

using namespace detail;

#include "quorlin/carve/text/weights.inc"

constexpr uint32_t CR = 13, LF = 10;

struct W {
  uint64_t t = 1, b = 1;
  bool text() const { return t > b; }
};

uint64_t nz(uint64_t v) { return v ? v : 1; }

void scale(W& w) {
  while (w.t >= (1ull << 32) || w.b >= (1ull << 32)) {
    w.t = w.t < 256 ? 1 : w.t / 256;
    w.b = w.b < 256 ? 1 : w.b / 256;
  }
}
W mul(W a, W b) {
  scale(a);
  scale(b);
  return {nz(a.t * b.t), nz(a.b * b.b)};
}
W of(std::pair<uint16_t, uint16_t> p) { return {nz(p.first), nz(p.second)}; }

// One block's R text bytes, its units (filled only when a step needs them
// one by one: the counts of 8-bit text come from the bytes) and statistics.
struct Block {
  std::span<const uint8_t> bytes;
  bool utf16 = false;
  uint64_t N = 0;  // units
  Stats s{};
  bool repeats = false;  // some unit repeats its predecessor
  bool filled = false;
  uint32_t buf[512];

  void take(std::span<const uint8_t> b, bool wide) {
    bytes = b;
    utf16 = wide;
    N = wide ? b.size() / 2 : b.size();
    filled = false;
  }
  std::span<const uint32_t> units() {
    if (!filled) {
      if (utf16)
        for (uint64_t i = 0; i < N; ++i) buf[i] = uint32_t(bytes[2 * i]) | uint32_t(bytes[2 * i + 1]) << 8;
      else
        for (uint64_t i = 0; i < N; ++i) buf[i] = bytes[i];
      filled = true;
    }
    return {buf, size_t(N)};
  }
};

void stats(Block& bk) {
  const uint64_t N = bk.N;
  Counts c = bk.utf16 ? count_wide(bk.bytes.first(size_t(2 * N))) : count_bytes(bk.bytes.first(size_t(N)));
  const uint32_t last = N == 0   ? 0
                        : bk.utf16 ? uint32_t(bk.bytes[2 * N - 2]) | uint32_t(bk.bytes[2 * N - 1]) << 8
                                   : bk.bytes[N - 1];
  if (N && last == 0x1A && c.ctrl) --c.ctrl;
  const uint64_t D = c.crlf, L = c.lf - D, C = c.cr - D, breaks = uint64_t(c.cr) + L;
  auto share = [&](uint64_t k) { return uint32_t(N ? k * 512 / N : 0); };
  bk.s[0] = share(c.ctrl);
  bk.s[1] = share(c.space);
  bk.s[2] = share(c.high);
  bk.s[3] = share(c.nonascii);
  bk.s[4] = share(c.rep);
  bk.s[5] = share(breaks);
  uint64_t mx = std::max(L, C), mn = std::min(L, C);
  if (breaks < 2) bk.s[6] = 256;
  else if (D < mx) {
    uint64_t b = std::max(mn, D) * 256 / mx;
    bk.s[6] = b == 256 ? 257 : uint32_t(512 - b);
  } else if (D > 0) {
    uint64_t v = mx * 256 / D;
    bk.s[6] = v == 256 ? 255 : uint32_t(v);
  } else {
    bk.s[6] = 256;
  }
  bk.repeats = c.rep > 0;
}

W evidence8(Block& bk, bool utf16, Stats& s) {
  collect_ext(bk.units(), utf16, s);
  W w;
  if (s[5] >= 5) w = mul(w, of(ratio(9, s)));
  w = mul(w, of(ratio(10, s)));
  return mul(w, of(ratio(11, s)));
}

struct Rec {
  uint32_t bit;
  W w;
};

// The block's set of evidence bits; `made8` tells whether record 8 was made.
uint32_t analyse(Block& bk, bool utf16, bool full, bool& made4, bool& made8) {
  Stats& s = bk.s;
  const uint64_t N = bk.N;
  const bool Q = !bk.repeats || N < 17;
  W e1;
  if (Q && s[0] == 0) e1 = {65000, 23000};
  else if (Q) e1 = {1, 3600};
  else if (s[0] <= 8) e1 = {nz(kE1Text[s[0]]), nz(kE1Bin[s[0]])};
  else e1 = {1, std::min<uint64_t>(uint64_t(s[0]) * 3600 - 28800, 65535)};
  W e2 = mul(of(ratio(3, s)), of(ratio(2, s)));
  W e4;
  const uint32_t S1 = s[1];
  if (S1 == 0) {
    e4 = {1, 1};
  } else if (N > 16) {
    uint64_t t;
    if (bk.repeats) t = S1 < 104 ? kSR[S1] : S1 < 168 ? 30 : S1 < 368 ? 15 : 1;
    else t = S1 < 104 ? kSN[S1] : S1 < 168 ? 150 : S1 <= 367 ? 100 - ((S1 - 168) >> 1) : 1;
    static constexpr uint16_t kX[] = {56378, 658, 239, 179, 179, 179};
    uint64_t x = S1 <= 5 ? kX[S1] : S1 <= 87 ? 50 : S1 == 512 ? 1256 : 1;
    e4 = {nz(t), nz(x)};
  } else {
    e4 = S1 > 87 ? W{1, S1 == 512 ? 12398u : 1u} : W{150, 50};
  }
  if (bk.repeats) e4 = mul(e4, of(ratio(4, s)));
  if (N > 16) e4 = mul(e4, of(ratio(5, s)));
  if (s[6] == 0 && s[5] > 2) e4.t *= 8;
  made4 = !(e4.t == 1 && e4.b == 1);
  Rec recs[4] = {{1, e1}, {2, e2}};
  size_t count = 2;
  if (made4) recs[count++] = {4, e4};
  auto all = [&] {
    W w;
    for (size_t k = 0; k < count; ++k) w = mul(w, recs[k].w);
    return w;
  };
  made8 = false;
  uint32_t set = 0;
  if (made4 && all().text()) return 1 | 2 | 4;
  W sofar = all();
  if (N > 64 && sofar.t >= sofar.b / 8) {
    W e8 = evidence8(bk, utf16, s);
    if (!(e8.t == 1 && e8.b == 1)) {
      made8 = true;
      recs[count++] = {8, e8};
      if (all().text()) return made4 ? (1 | 2 | 4 | 8) : (1 | 2 | 8);
    }
  }
  for (size_t k = 0; k < count; ++k) scale(recs[k].w);
  // A stable insertion sort of at most four records (scaled below 2^32:
  // the cross products do not overflow).
  for (size_t k = 1; k < count; ++k)
    for (size_t m = k; m > 0 && recs[m].w.t * recs[m - 1].w.b < recs[m - 1].w.t * recs[m].w.b; --m)
      std::swap(recs[m], recs[m - 1]);
  W run;
  for (size_t k = count; k-- > 0;) {
    run = mul(run, recs[k].w);
    if (!run.text()) break;
    set |= recs[k].bit;
  }
  (void)full;
  return set;
}

struct Utf8Check {
  int errors = 0, complete = 0;
};
Utf8Check utf8_validate(std::span<const uint8_t> b) {
  Utf8Check c;
  int e = -1;
  for (uint8_t x : b) {
    if (x >= 0x80 && x <= 0xBF) {
      if (e > 0) {
        if (--e == 0) ++c.complete;
      } else if (e == 0) {
        ++c.errors;
      }
    } else if (x < 0x80) {
      if (e > 0) {
        ++c.errors;
        e = 0;
      }
    } else {
      if (e > 0) ++c.errors;
      e = x <= 0xDF ? 1 : x <= 0xEF ? 2 : 3;
    }
    if (c.errors > 2) break;
  }
  return c;
}

bool utf8_good(const Utf8Check& c) { return c.errors <= 2 && c.complete >= 2 && c.complete > 8 * c.errors; }

// How many leading bytes of a block that is not text as a whole still
// continue the text before it: up to the first byte (or UTF-16 unit) that
// no text holds, a control character other than tab, line and page breaks,
// a UTF-16 unit above 0xFF, or a byte of 0x80 and up that does not begin a
// whole UTF-8 sequence (any such byte in a text of an 8-bit code page).
// Fewer than 4 such bytes are taken for a chance run of letters in the
// data that follows a text.
uint64_t text_prefix(std::span<const uint8_t> b, bool utf16, bool code_page) {
  constexpr uint64_t MIN_PREFIX = 4;
  auto plain = [](uint32_t c) { return c >= 0x20 ? c != 0x7F : c == 9 || c == 10 || c == 12 || c == 13; };
  uint64_t i = 0;
  if (utf16) {
    // Only units of the first 256 code points: random data makes every
    // other unit as often as any.
    while (i + 1 < b.size() && b[i + 1] == 0 && plain(b[i])) i += 2;
  } else {
    while (i < b.size()) {
      const uint8_t c = b[i];
      if (c < 0x80 || code_page) {
        if (!plain(c)) break;
        ++i;
        continue;
      }
      const uint64_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
      if (need == 0 || i + need >= b.size()) break;
      uint64_t k = 1;
      while (k <= need && (b[i + k] & 0xC0) == 0x80) ++k;
      if (k <= need) break;
      i += need + 1;
    }
  }
  return i >= MIN_PREFIX ? i : 0;
}

// Whether the block begins with an XML declaration that names an encoding
// of a code page or a multi-byte national set (GBK, Shift_JIS, KOI8-R,
// windows-1255...): its letters are bytes of 0x80 and up that no UTF-8
// check or letter statistics of Latin text take for text.
bool declares_code_page(std::span<const uint8_t> b) {
  const std::string_view v(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 256));
  if (!v.starts_with("<?xml")) return false;
  const std::string_view decl = v.substr(0, v.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return false;
  at += 8;
  while (at < decl.size() && (decl[at] == ' ' || decl[at] == '=' || decl[at] == '\t')) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return false;
  const size_t end = decl.find(decl[at], at + 1);
  if (end == std::string_view::npos || end == at + 1) return false;
  std::string name;
  for (char c : decl.substr(at + 1, end - at - 1)) name += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // ISO-2022 sets switch by escape sequences in 7-bit text: ordinary text.
  return !(name.starts_with("utf") || name.starts_with("ucs") || name.starts_with("iso-2022") || name == "us-ascii" ||
           name == "ascii");
}

// A block of a code-page text: no control character but tab, line and page
// breaks (random or binary data holds them in every block).
bool code_page_block(std::span<const uint8_t> b) {
  return std::none_of(b.begin(), b.end(),
                      [](uint8_t c) { return (c < 0x20 && c != 9 && c != 10 && c != 12 && c != 13) || c == 0x7F; });
}

// A block of hexadecimal digits in lines (the image or halftone data of a
// PostScript file, a hex dump) that goes on from text: text, though its
// letters and digits look like no language. Random or binary data is never
// all hex digits, and pixels that happen to be (a picture of few grey
// levels) are not broken into lines.
bool hex_block(std::span<const uint8_t> b) {
  constexpr size_t MAX_LINE = 255;
  size_t digits = 0, line = 0;
  for (uint8_t c : b) {
    if (c == '\n' || c == '\r') {
      line = 0;
      continue;
    }
    if (++line > MAX_LINE) return false;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))
      ++digits;
    else if (c != ' ' && c != '\t')
      return false;
  }
  return digits >= b.size() / 2;
}

// Whether a block begins with the first bytes of a text format that a
// file of it always begins with (a PostScript document's header comment,
// an X pixmap's marker comment, an HTML page's root element): inside a
// text such a line at a sector's start is the next file, laid right after
// the text or after the free space's text that a volume's clusters hold.
bool begins_text_file(std::span<const uint8_t> b) {
  const std::string_view v(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 16));
  return v.starts_with("%!PS-Adobe-") || v.starts_with("/* XPM */") || v.starts_with("<html") ||
         v.starts_with("<HTML");
}

}  // namespace

uint64_t is_text(bool utf16, std::span<const uint8_t> bytes, uint64_t length, TextState& st) {
  length = std::min<uint64_t>(length, bytes.size());
  if (length < 4) {
    if (length == 0 || !st.started) return 0;
  } else if (le32(bytes) == 0 || le32(bytes) == 0xFFFFFFFF) {
    return 0;
  }
  const bool fresh = !st.started;
  const uint64_t short_limit = utf16 ? 255 : 127;
  uint64_t p = 0, r = 0, end = 0;
  bool prev_weak = false, had2 = false, had3 = false, utf8 = false, not_utf8 = false, carry = false;
  bool code_page = st.code_page;
  uint32_t kind = st.kind, last_unit = st.last_unit;
  Block bk;
  auto stop = [&](uint64_t e) {
    st.end = e;
    st.kind = kind;
    st.last_unit = last_unit;
    st.started = true;
    st.code_page = code_page;
    return r;
  };
  // The walk ends at a block that is not text (or at the second of two
  // weak ones). The block where the accepted text ends may still begin
  // with the text's last bytes: a text's last sector is often filled up
  // with other data.
  auto stop_after_text = [&](uint64_t e) {
    if (r % 512 == 0 && r < length && (r > 0 || !fresh)) {
      const auto rest = bytes.subspan(size_t(r), size_t(std::min<uint64_t>(length - r, 512)));
      const uint64_t k = text_prefix(rest, utf16, not_utf8 || code_page);
      if (k > 0 && k < rest.size()) {
        r += k;
        return stop(r);
      }
    }
    return stop(e);
  };
  while (p < length) {
    const uint64_t avail = length - p;
    const uint64_t blen = std::min<uint64_t>(avail, 512);
    auto block = bytes.subspan(size_t(p), size_t(blen));
    const bool first = p == 0 && fresh;
    uint64_t n;
    if (first) {
      n = st.size_hint;
      if (n == 0) {
        uint32_t fc = fast_check_text_size(block, blen);
        if (bool(fc & 0x80000000u) != utf16) return stop(0);
        n = fc & 0x7FFFFFFF;
      }
      if (n == 0) return stop(p);
    } else {
      n = blen;
      if (utf16) {
        n &= ~uint64_t(1);
        while (n >= 2 && block[n - 1] == 0 && block[n - 2] == 0) n -= 2;
      } else {
        while (n > 0 && block[n - 1] == 0) --n;
      }
      if (n == 0) return stop(p);
    }
    const uint64_t R = std::min(blen, n);
    const bool cut = n < blen;
    const bool early = cut && !first;
    if (R >= 4) {
      if (first && !utf16) {
        uint32_t k = detect(block, avail, R, last_unit, kind);
        if (k == kUtf8Bom) {
          uint32_t k2 = detect(block.subspan(3), avail - 3, R - 3, last_unit, kUtf8Bom);
          kind = (k2 == 0 || k2 == kBinary) ? kUtf8Bom : k2;
          utf8 = true;
        } else if (k == kBinary) {
          kind = kBinary;
          return stop(0);
        } else {
          kind = k;
        }
        code_page = declares_code_page(block.first(size_t(R)));
      } else if (!first && !utf16) {
        // A new text begins here. A weak block before it holds the end of
        // this one: its leading text is kept.
        if (detect(block, avail, R, last_unit, kind) != 0 || begins_text_file(block.first(size_t(R))))
          return r < p ? stop_after_text(p) : stop(p);
      } else if (!first && utf16 && (block[0] | block[1] << 8) == 0xFEFF) {
        return stop(p);
      }
    }
    uint32_t v = 0;
    if (early && R <= short_limit && !prev_weak) {
      v = 4;
    } else if (!first && !utf16 && R >= 64 && hex_block(block.first(size_t(R)))) {
      v = 4;
    } else if (code_page && !utf16) {
      // Its blocks are text as long as no control character comes; the
      // text then ends at the first one (random data after it, say).
      v = code_page_block(block.first(size_t(R))) ? 4 : 0;
    } else {
      bk.take(block.first(size_t(R)), utf16);
      stats(bk);
      bool made4 = false, made8 = false;
      uint32_t set = analyse(bk, utf16, !cut, made4, made8);
      Stats& s = bk.s;
      if (!cut && set == 4 && !made8 && s[0] >= 32 && s[0] <= 127 && evidence8(bk, utf16, s).text()) set |= 8;
      const bool started_utf8 = utf8;
      if (!utf16 && !utf8 && !not_utf8 && (set & 2) && s[3] >= 128) {
        auto c = utf8_validate(block.first(size_t(R)));
        if (c.errors > 2) not_utf8 = true;
        else if (c.complete >= 2 && c.complete > 8 * c.errors) utf8 = true;
      }
      if (!utf16 && started_utf8 && !(set & 2) && utf8_good(utf8_validate(block.first(size_t(R))))) set |= 2;
      if (carry) {
        if (!(set & 2) && of(ratio(2, s)).text()) set |= 2;
      } else {
        carry = (set & 2) && s[3] >= 256 && mul(of(ratio(3, s)), of(ratio(2, s))).text();
      }
      if (!cut && set == 1 && !made8 && s[2] == 0 && s[1] <= 3 && s[0] == 0 && s[3] > 31 &&
          evidence8(bk, utf16, s).text())
        set |= 8;
      if (first && cut && (set & 3) == 3 && !(set & 4) && !made4) set |= 4;
      v = uint32_t(std::popcount(set & 15));
      // Many control characters and no other sign of text: data (the
      // compressed stream of an archive after a text), whatever the
      // spacing and line statistics say.
      if ((set & 3) == 0 && s[0] > 31) v = 0;
    }
    if (v == 0) return stop_after_text(p);
    if ((v == 1 || v == 2) && early && had2) {
      r = p + R;
      return stop(p + R);
    }
    if (v == 2) v = had3 ? 3 : 1;
    p += R;
    const bool weak = v < 3;
    if (weak && prev_weak) return stop_after_text(p);
    prev_weak = weak;
    if (v >= 3) r = p;
    if (cut) {
      if (p > R) r = p;
      return stop(p);
    }
    last_unit = utf16 ? (uint32_t(bytes[size_t(p - 2)]) | uint32_t(bytes[size_t(p - 1)]) << 8) : bytes[size_t(p - 1)];
    if (last_unit == 0x1A) return stop(p);
    had2 |= v >= 2;
    had3 |= v >= 3;
    end = p;
  }
  return stop(end ? end : p);
}

}  // namespace quorlin::recover::text
