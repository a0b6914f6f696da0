// Encoding detection and decoding, checked against iconv (the C library's
// converter) on files it re-encoded.
#include <gtest/gtest.h>

#include <iconv.h>

#include <chrono>

#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/text.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

using namespace std::string_literals;

using viewer_tests::quote;
using viewer_tests::run;
using viewer_tests::Scratch;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ViewerEncoding, Detection) {
  struct Case {
    std::string bytes;
    Enc enc;
  };
  std::string le, be;
  for (char c : std::string("no mark here")) {
    le += std::string{c, '\0'};
    be += std::string{'\0', c};
  }
  const Case cases[] = {
      {"\xff\xfe" "A\0"s, Enc::Utf16Le},
      {"\xfe\xff\0A"s, Enc::Utf16Be},
      {le, Enc::Utf16Le},
      {be, Enc::Utf16Be},
      {"\xef\xbb\xbfwith a mark"s, Enc::Utf8},
      {"Grüße"s, Enc::Utf8},
      {"Gr\xfc\xdf" "e"s, Enc::Latin1},
      {""s, Enc::Utf8},
      {"\xe2\x80"s, Enc::Latin1},  // a character cut short
      {"\xed\xa0\x80"s, Enc::Latin1},  // a surrogate is not UTF-8
      {"\xc0\xaf"s, Enc::Latin1},  // overlong
      {"\xf4\x90\x80\x80"s, Enc::Latin1},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80"s, Enc::Utf8},
  };
  for (const Case& c : cases) EXPECT_EQ(enc::detect(bytes(c.bytes)), c.enc) << ::testing::PrintToString(c.bytes);
}

TEST(ViewerEncoding, ZeroCountsUseOnlyTheFirst4096Bytes) {
  // Zeros at exactly a third of the odd positions do not make UTF-16.
  std::string s(4096, 'a');
  size_t odd = 0;
  for (size_t i = 1; i < s.size() && 3 * (odd + 1) <= s.size(); i += 2, ++odd) s[i] = '\0';
  ASSERT_EQ(3 * odd, 4095u);  // 1365 zeros: 3 × 1365 = 4095, not above 4096
  EXPECT_EQ(enc::detect(bytes(s)), Enc::Utf8);
  s[s.size() - 1] = '\0';  // one more zero at an odd position
  EXPECT_EQ(enc::detect(bytes(s)), Enc::Utf16Le);
  // Invalid UTF-8 after the first 4096 bytes still counts.
  std::string t(5000, 'a');
  t += '\xff';
  EXPECT_EQ(enc::detect(bytes(t)), Enc::Latin1);
}

TEST(ViewerEncoding, Decoding) {
  struct Case {
    Enc enc;
    std::string in, out;
  };
  const Case cases[] = {
      {Enc::Utf16Le, "\xff\xfe" "A\0"s, "A"s},
      {Enc::Utf16Be, "\xfe\xff\0A"s, "A"s},
      {Enc::Utf16Le, "\xff\xfe\xff\xfe" "A\0\xff\xfe"s, "A\xEF\xBB\xBF"s},  // every leading mark, not later ones
      {Enc::Utf16Le, "A\0B"s, "A"s},  // trailing odd byte dropped
      {Enc::Utf16Le, "\x00\xd8" "A\0"s, "\xEF\xBF\xBD" "A"s},  // unpaired high surrogate
      {Enc::Utf16Le, "\x00\xdc"s, "\xEF\xBF\xBD"s},  // lone low surrogate
      {Enc::Utf16Be, "\xd8\x3d\xde\x00"s, "\xF0\x9F\x98\x80"s},
      {Enc::Utf8, "\xef\xbb\xbf" "abc"s, "abc"s},
      {Enc::Utf8, "ab\xe2\x82"s, "ab\xEF\xBF\xBD"s},  // cut character: one replacement
      {Enc::Utf8, "\xff\xfe"s, "\xEF\xBF\xBD\xEF\xBF\xBD"s},
      {Enc::Utf8, "\xe0\x80\x80"s, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"s},
      {Enc::Latin1, "\xe9\xa0\x80"s, "\xC3\xA9\xC2\xA0\xC2\x80"s},
      {Enc::Windows1252, "\x80\x8f"s, "\xE2\x82\xAC\xEF\xBF\xBD"s},
      {Enc::Windows1251, "\xc0\xff\x98\xb9"s, "\xD0\x90\xD1\x8F\xEF\xBF\xBD\xE2\x84\x96"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc::decode(c.enc, bytes(c.in)), c.out) << label(c.enc) << " " << ::testing::PrintToString(c.in);
  }
}

TEST(ViewerEncoding, Labels) {
  std::vector<std::string_view> got;
  for (Enc e : ALL_ENCODINGS) got.push_back(label(e));
  EXPECT_EQ(got, (std::vector<std::string_view>{"UTF-8", "UTF-16LE", "UTF-16BE", "Latin-1", "Windows-1251",
                                                "Windows-1252"}));
}

// Every byte of the single-byte code pages against the C library's tables;
// bytes the code page leaves undefined become U+FFFD.
TEST(ViewerEncoding, CodePagesMatchIconv) {
  const std::pair<Enc, const char*> pages[] = {
      {Enc::Latin1, "ISO-8859-1"}, {Enc::Windows1251, "CP1251"}, {Enc::Windows1252, "CP1252"}};
  for (const auto& [e, name] : pages) {
    iconv_t cd = iconv_open("UTF-8", name);
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
    for (int b = 0; b < 256; ++b) {
      char in = static_cast<char>(b), out[8];
      char* ip = &in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      bool ok = iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
      std::string want = ok ? std::string(out, op) : std::string("\xEF\xBF\xBD");
      uint8_t byte = static_cast<uint8_t>(b);
      EXPECT_EQ(enc::decode(e, std::span(&byte, 1)), want) << name << " byte " << b;
    }
    iconv_close(cd);
  }
}

// A multilingual text re-encoded by the iconv program, loaded as a file,
// detected and decoded back to the original.
TEST(ViewerEncoding, ReEncodedFiles) {
  Scratch s;
  const std::string western =
      "Les données récupérées: 12 fichiers, 3 dossiers.\nGrüße aus Köln — ½ kg Äpfel, 5 €.\n";
  const std::string latin = "Les données récupérées: 12 fichiers. Grüße aus Köln, ½ kg Äpfel.\n";
  const std::string cyrillic = "Восстановлено файлов: 12. Проверьте диск «D:» ещё раз.\n";
  const std::string mixed = western + cyrillic + "日本語のテキスト 😀\n";
  struct Case {
    std::string text;
    const char* iconv_name;
    Enc detected;  // what detection gives (the code pages read as Latin-1)
    Enc decode_as;
  };
  const Case cases[] = {
      {mixed, "UTF-8", Enc::Utf8, Enc::Utf8},
      // Without a mark, mostly Latin text is told by its zero bytes.
      {western, "UTF-16LE", Enc::Utf16Le, Enc::Utf16Le},
      {western, "UTF-16BE", Enc::Utf16Be, Enc::Utf16Be},
      {mixed, "UTF-16BE", Enc::Latin1, Enc::Utf16Be},  // too few zeros: read as Latin-1
      {mixed, "UTF-16", Enc::Utf16Le, Enc::Utf16Le},  // with a byte-order mark
      {latin, "ISO-8859-1", Enc::Latin1, Enc::Latin1},
      {western, "CP1252", Enc::Latin1, Enc::Windows1252},
      {cyrillic, "CP1251", Enc::Latin1, Enc::Windows1251},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string src = s.file("src" + std::to_string(n) + ".txt", c.text);
    std::string dst = (s.dir() / ("enc" + std::to_string(n++) + ".txt")).string();
    auto r = run("iconv -f UTF-8 -t " + std::string(c.iconv_name) + " " + quote(src) + " -o " + quote(dst));
    ASSERT_EQ(r.status, 0) << r.err;
    ui::Ctx ctx;
    Content content = load(ctx, dst);
    auto* t = std::get_if<Text>(&content);
    ASSERT_NE(t, nullptr) << c.iconv_name;
    EXPECT_EQ(t->enc, c.detected) << c.iconv_name;
    set_encoding(*t, c.decode_as);
    EXPECT_EQ(t->text, c.text) << c.iconv_name;
  }
}

TEST(ViewerEncoding, TextRows) {
  Text t;
  t.bytes = bytes("one\ntwo\r\n\nlast");
  set_encoding(t, Enc::Utf8);
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.text.substr(t.rows[1].offset, t.rows[1].length), "two\r");
  EXPECT_EQ(t.rows[2].length, 0u);
  EXPECT_EQ(t.text.substr(t.rows[3].offset, t.rows[3].length), "last");
  // A very long line is cut into rows at character boundaries.
  std::string longline;
  for (int i = 0; i < 3000; ++i) longline += "é";
  t.bytes = bytes(longline);
  set_encoding(t, Enc::Utf8);
  ASSERT_GT(t.rows.size(), 1u);
  std::string joined;
  for (const TextRow& r : t.rows) {
    std::string piece = t.text.substr(r.offset, r.length);
    EXPECT_TRUE(valid_utf8(bytes(piece)));
    joined += piece;
  }
  EXPECT_EQ(joined, longline);
  EXPECT_EQ(t.widest, 1024u);
}

// Old Mac text ends its lines with a CR alone; tr turns a file's line
// feeds into CRs. Every line end gives a row, the CR kept in it as in a
// CR LF row, and a long line cut just before its CR gets no extra row.
TEST(ViewerEncoding, LinesEndAtLineFeedsCrLfAndLoneCrs) {
  Scratch s;
  std::string unix_text = s.file("unix.txt", "first line\nzweite Zeile \xC3\xBC\n\nlast\n");
  auto mac = run("tr '\\n' '\\r' < " + quote(unix_text));
  ASSERT_EQ(mac.status, 0) << mac.err;
  ASSERT_EQ(mac.out, "first line\rzweite Zeile \xC3\xBC\r\rlast\r");
  struct Case {
    std::string bytes;
    std::vector<std::string> rows;
  };
  const std::string long_line(2048, 'y');
  const Case cases[] = {
      {mac.out, {"first line\r", "zweite Zeile \xC3\xBC\r", "\r", "last\r", ""}},
      {"a\nb\r\nc\rd", {"a", "b\r", "c\r", "d"}},
      {"\r\r\n\n", {"\r", "\r", "", ""}},
      {long_line + "\rz", {long_line + "\r", "z"}},
      {long_line + "y\r", {long_line, "y\r", ""}},
  };
  for (const Case& c : cases) {
    Text t;
    t.bytes = bytes(c.bytes);
    set_encoding(t, Enc::Utf8);
    std::vector<std::string> rows;
    for (const TextRow& r : t.rows) rows.push_back(t.text.substr(r.offset, r.length));
    EXPECT_EQ(rows, c.rows) << c.bytes.substr(0, 40);
  }
  // Through load: the tool's file is shown as four lines.
  std::string path = s.file("mac.txt", mac.out);
  ui::Ctx ctx;
  Content content = load(ctx, path);
  auto* t = std::get_if<Text>(&content);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->enc, Enc::Utf8);
  EXPECT_EQ(t->rows.size(), 5u);
}

// One line of 40 MiB (a log written without line feeds): its first 32 MiB
// are laid out as rows of 2,048 bytes, in about the time reading them
// takes, not once more per row.
TEST(ViewerEncoding, OneLongLineIsLaidOutOnce) {
  Scratch s;
  std::string path = s.file("one-line.log", std::string(40u << 20, 'x'));
  ui::Ctx ctx;
  auto start = std::chrono::steady_clock::now();
  Content content = load(ctx, path);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto* t = std::get_if<Text>(&content);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->truncated);
  ASSERT_EQ(t->text.size(), 32u << 20);
  ASSERT_EQ(t->rows.size(), (32u << 20) / 2048);
  for (size_t i = 0; i < t->rows.size(); ++i) {
    ASSERT_EQ(t->rows[i].offset, i * 2048) << i;
    ASSERT_EQ(t->rows[i].length, 2048u) << i;
  }
  EXPECT_EQ(t->widest, 2048u);
  // Searching the line's end from each row's start took 18 s here under
  // the sanitizers; once per line it takes well under one.
  EXPECT_LT(seconds, 8.0);
}

// A text of blank lines (yes '' writes one) has a row for every byte: the
// rows take 8 bytes each and are allocated once at their count, so the
// first 32 MiB cost 256 MiB of rows, not 16-byte rows in a list that grew
// by doubling (1.2 GB at the peak under the sanitizers before).
TEST(ViewerEncoding, RowsOfBlankLinesAreCompact) {
  Scratch s;
  auto r = run("yes '' | head -c 41943040");
  ASSERT_EQ(r.out.size(), 40u << 20) << r.err;
  std::string path = s.file("blank.log", r.out);
  r.out.clear();
  r.out.shrink_to_fit();
  ui::Ctx ctx;
  Content content = load(ctx, path);
  auto* t = std::get_if<Text>(&content);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->truncated);
  static_assert(sizeof(TextRow) == 8);
  ASSERT_EQ(t->rows.size(), (32u << 20) + 1);
  EXPECT_LE(t->rows.capacity(), t->rows.size() + 1);
  EXPECT_EQ(t->rows[12345].offset, 12345u);
  EXPECT_EQ(t->rows[12345].length, 0u);
  EXPECT_EQ(t->rows.back().offset, 32u << 20);
  EXPECT_EQ(t->widest, 0u);
}

TEST(ViewerHex, RowLayout) {
  const uint8_t full[16] = {'H', 'i', 0x00, 0x7f, 0xa0, 0x20, 0x7e, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  std::string row = hex_line(0x1234, full);
  EXPECT_EQ(row, "00001234  48 69 00 7F A0 20 7E FF  01 02 03 04 05 06 07 08  |Hi... ~.........|");
  EXPECT_EQ(row.size(), 78u);
  const uint8_t one[1] = {'A'};
  EXPECT_EQ(hex_line(16, one), "00000010  41 " + std::string(15 * 3 + 1, ' ') + " |A|");
  EXPECT_EQ(hex_line(0x123456789ull, one).substr(0, 11), "123456789  ");
  EXPECT_EQ(hex_line(0, {}), "00000000  " + std::string(16 * 3 + 1, ' ') + " ||");
}

// The canonical dump of the hexdump program has the same layout in lower
// case: every row, including a short last one, must match it.
TEST(ViewerHex, MatchesHexdump) {
  Scratch s;
  std::string data;
  for (int i = 0; i < 256 * 3 + 7; ++i) data += static_cast<char>((i * 7 + i / 256) & 0xff);
  std::string p = s.file("all.bin", data);
  auto r = run("hexdump -C -v " + quote(p));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> theirs;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    theirs.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t rows = (data.size() + 15) / 16;
  ASSERT_EQ(theirs.size(), rows + 1);  // and a last line with the length
  for (size_t row = 0; row < rows; ++row) {
    auto b = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())
                 .subspan(row * 16, std::min<size_t>(16, data.size() - row * 16));
    std::string want = theirs[row];
    for (size_t i = 0; i < 60 && i < want.size(); ++i) want[i] = static_cast<char>(std::toupper(want[i]));
    EXPECT_EQ(hex_line(row * 16, b), want) << row;
  }
}

}  // namespace
}  // namespace quorlin_viewer
