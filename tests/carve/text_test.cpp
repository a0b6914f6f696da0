// Text carving: the plain-text checker on the system's own texts, the
// text parser carrying a text across buffers, and the refinement of found
// codes into the catalogue's text types.
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/scan.hpp"
#include "quorlin/carve/ftscan.hpp"
#include "quorlin/carve/ftscan/parser.hpp"
#include "quorlin/carve/ftscan/text.hpp"
#include "tests/carve/drive.hpp"
#include "tests/carve/feed.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan::ftscan::text {
namespace {

constexpr uint32_t TXTA = filetypes::code("TXTA"), TXTU = filetypes::code("TXTU");

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(out.empty()) << path;
  return out;
}

// A real text of the base system: the GPL's text ships with every Debian.
std::vector<uint8_t> license() { return slurp("/usr/share/common-licenses/GPL-3"); }

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// `text` then zeros, in a buffer of `size` bytes.
std::vector<uint8_t> followed_by_zeros(std::vector<uint8_t> text, size_t size) {
  text.resize(size, 0);
  return text;
}

Match check(std::span<const uint8_t> b) {
  Match m;
  m.kind = 2;
  if (!check_text_rcg(b, b.size(), m, true)) m.kind = 2;
  return m;
}

TEST(TextChecker, TextFollowedByZerosEndsInTheBuffer) {
  auto text = license();
  text.resize(300);
  const auto buf = followed_by_zeros(text, 1 << 20);
  const Match m = check(buf);
  ASSERT_EQ(m.kind, 1u);
  EXPECT_EQ(m.text_length, 300u);
  EXPECT_EQ(m.type_code, TXTA);
  EXPECT_EQ(m.score, (Score{1, 10}));
  EXPECT_EQ(m.parser, new_text);
  Match off;
  EXPECT_FALSE(check_text_rcg(buf, buf.size(), off, false));
}

TEST(TextChecker, RefusesWhatIsNotText) {
  const std::vector<uint8_t> zeros(4096);
  EXPECT_EQ(check(zeros).kind, 2u);
  EXPECT_EQ(check(slurp("/bin/sh")).kind, 2u);
  std::vector<uint8_t> three = bytes_of("abc");
  EXPECT_EQ(check(followed_by_zeros(three, 512)).kind, 2u);
}

// A text cut by the buffer's end needs the parser, which follows it into
// the next buffer and ends it at the first block that is not text.
TEST(TextParser, FollowsTextAcrossBuffers) {
  const auto text = license();
  ASSERT_GT(text.size(), 20000u);
  const size_t first = 8192;
  const std::vector<uint8_t> a(text.begin(), text.begin() + first);
  const Match m = check(a);
  ASSERT_EQ(m.kind, 0u);
  ASSERT_EQ(m.parser, new_text);
  auto p = m.parser();
  p->init(m);
  EXPECT_EQ(p->st().type_code, TXTA);
  EXPECT_EQ(p->parse(0, a), PARSE_MORE);
  EXPECT_EQ(p->st().next_pos, first);
  // The rest of the text, then a program.
  std::vector<uint8_t> b(text.begin() + first, text.end());
  const auto program = slurp("/bin/sh");
  b.insert(b.end(), program.begin(), program.begin() + std::min<size_t>(program.size(), 65536));
  EXPECT_EQ(p->parse(first, b), PARSE_DONE);
  // The text's end lies within the last partial block before the program.
  EXPECT_GE(p->st().expected_end + 512, text.size());
  EXPECT_LE(p->st().expected_end, text.size() + 512);
  EXPECT_EQ(p->st().min_end, p->st().expected_end);
  EXPECT_FALSE(p->can_close(first, m, 0, 40));
  EXPECT_FALSE(p->desc());
}

TEST(TextParser, ZerosInTheNextBufferEndTheText) {
  const auto text = license();
  const std::vector<uint8_t> a(text.begin(), text.begin() + 4096);
  auto p = new_text();
  Match m = check(a);
  p->init(m);
  ASSERT_EQ(p->parse(0, a), PARSE_MORE);
  const std::vector<uint8_t> zeros(65536);
  EXPECT_EQ(p->parse(4096, zeros), PARSE_STOP);
  EXPECT_EQ(p->st().expected_end, 4096u);
  EXPECT_EQ(p->st().type_code, TXTA);
}

TEST(TextParser, NoTextAtAllClearsTheCode) {
  auto p = new_text();
  Match m;
  m.type_code = TXTA;
  p->init(m);
  const std::vector<uint8_t> zeros(4096);
  EXPECT_EQ(p->parse(0, zeros), PARSE_BAD);
  EXPECT_EQ(p->st().type_code, 0u);
  auto q = new_text();
  q->init(m);
  EXPECT_EQ(q->parse(0, std::span<const uint8_t>()), PARSE_BAD);
}

// UTF-16 text made by iconv from the license.
TEST(TextChecker, Utf16TextIsUnicode) {
  const std::string out = tests::temp_path("gpl16.txt");
  int status = 0;
  tests::run_command("head -c 6000 /usr/share/common-licenses/GPL-3 | iconv -f UTF-8 -t UTF-16LE > " + out, &status);
  ASSERT_EQ(status, 0);
  const auto b = followed_by_zeros(slurp(out), 65536);
  const Match m = check(b);
  ASSERT_NE(m.kind, 2u);
  EXPECT_EQ(m.type_code, TXTU);
  EXPECT_EQ(m.parser, new_unicode);
  auto p = m.parser();
  p->init(m);
  EXPECT_EQ(p->parse(0, b), PARSE_DONE);
  EXPECT_NEAR(double(p->st().expected_end), 12000.0, 512.0);
}

// UTF-16LE text behind its byte-order mark.
std::string utf16(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

struct Refined {
  std::string text;
  uint32_t found;
  const char* want;
};

// XML refines by what its first 256 bytes name; plain text by the head
// rules of the catalogue's text types; UTF-8 with a byte-order mark is
// plain text.
TEST(Refine, CodesByContent) {
  const auto ds = descs(std::nullopt);
  const auto tr = recognizers(ds);
  ASSERT_TRUE(tr.on);
  ASSERT_TRUE(tr.a);
  const std::string pad(300, ' ');
  const std::string resx = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>\n  <xsd:schema id=\"root\">"
                           " <!-- Microsoft ResX Schema -->";
  const Refined cases[] = {
      {resx + pad, recover::text::kXml, "RESX"},
      {resx.substr(0, 200), recover::text::kXml, "XML"},
      {"<?xml version=\"1.0\"?>\n<FictionBook xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\">" + pad,
       recover::text::kXml, "_FB2"},
      {"<?xml version=\"1.0\"?>\n<abiword template=\"false\">" + pad, recover::text::kXml, "ABW"},
      {"<?xml version=\"1.0\"?>\n<catalog>" + pad, recover::text::kXml, "XML"},
      {"#EXTM3U\n#EXTINF:123,Artist - Title\nmusic/track01.mp3\n" + pad, TXTA, "M3U"},
      {"STARTFONT 2.1\nFONT -misc-fixed-medium-r-normal--13-120-75-75-c-70-iso10646-1\n" + pad, TXTA, "BDF"},
      {"[InternetShortcut]\r\nURL=http://localhost/\r\n" + pad, TXTA, "URL"},
      {"Just some words of plain text.\n" + pad, TXTA, "TXTA"},
      {"\xEF\xBB\xBFplain text with a mark\n" + pad, recover::text::kUtf8Bom, "TXTA"},
      {"anything" + pad, filetypes::code("HTML"), "HTML"},
      // The opening lines of the text kinds whose files begin alike.
      {"#!/bin/sh\nexec gzip -d \"$@\"\n" + pad, TXTA, "RIPT"},
      {"#include <sys/poll.h>\n" + pad, TXTA, "CE_C"},
      {"--[[ settings ]]\nlocal depth = 1\n" + pad, TXTA, "_LUA"},
      {"//Microsoft Visual C++ generated resource script.\r\n//\r\n#include \"resource.h\"\r\n" + pad, TXTA, "E_RC"},
      {"// !$*UTF8*$!\n{\n\tarchiveVersion = 1;\n" + pad, TXTA, "PROJ"},
      {"<xsd:schema xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n" + pad, TXTA, "_XSD"},
      {"<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">\n" + pad, TXTA,
       "_XSL"},
      {"Return-Path: <root@localhost>\nReceived: from localhost\n" + pad, TXTA, "PURF"},
      {utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<root/>\r\n") + pad, TXTU, "CODE"},
      // Near misses stay plain: a line that only mentions the words, a
      // script line that names no path, UTF-16 text that is not XML.
      {"The #include line and the <xsd:schema element\n" + pad, TXTA, "TXTA"},
      {"#! is how a script begins\n" + pad, TXTA, "TXTA"},
      {"#include notes from the meeting\n" + pad, TXTA, "TXTA"},
      {"#include \"resource.h\"\n" + pad, TXTA, "CE_C"},
      {utf16("Plain words in UTF-16 <?xml\r\n") + pad, TXTU, "TXTU"},
  };
  for (const auto& c : cases) {
    const auto b = bytes_of(c.text);
    EXPECT_EQ(refine_text(c.found, b, b.size(), ds, tr), filetypes::code(c.want)) << c.text.substr(0, 40);
  }
  // Without plain-text carving every code stays as found.
  std::vector<uint32_t> only_zip{filetypes::code("ZIP")};
  const auto ds2 = descs(only_zip);
  const auto off = recognizers(ds2);
  EXPECT_FALSE(off.on);
  const auto m3u = bytes_of(cases[5].text);
  EXPECT_EQ(refine_text(TXTA, m3u, m3u.size(), ds2, off), TXTA);
  const auto r = bytes_of(cases[0].text);
  EXPECT_EQ(refine_text(recover::text::kXml, r, r.size(), ds2, off), recover::text::kXml);
}

// A real HTML page of the base system is told as HTML by the detector's
// kind, and its refinement keeps it.
TEST(Refine, HtmlPageOfTheSystem) {
  const auto page = slurp("/usr/share/doc/base-passwd/users-and-groups.html");
  const auto b = followed_by_zeros(page, page.size() + 4096);
  const Match m = check(b);
  ASSERT_NE(m.kind, 2u);
  const auto ds = descs(std::nullopt);
  EXPECT_EQ(refine_text(m.type_code, b, b.size(), ds, recognizers(ds)), filetypes::code("HTML"));
}

// The scanner over a drive of the system's texts between zeros and a
// program, fed in chunks so that the license runs across several of them:
// each text is found at its sector with its exact length and its kind.
TEST(TextCarving, SystemTextsOnADrive) {
  const auto gpl = license();
  const auto page = slurp("/usr/share/doc/base-passwd/users-and-groups.html");
  const auto program = slurp("/bin/sh");
  std::vector<uint8_t> drive(1 << 20, 0);
  const size_t gpl_at = 8 * 512, page_at = 200 * 512, program_at = 400 * 512;
  ASSERT_LT(gpl_at + gpl.size(), page_at);
  ASSERT_LT(page_at + page.size(), program_at);
  std::copy(gpl.begin(), gpl.end(), drive.begin() + gpl_at);
  std::copy(page.begin(), page.end(), drive.begin() + page_at);
  std::copy(program.begin(), program.begin() + std::min<size_t>(program.size(), 65536), drive.begin() + program_at);
  for (uint64_t chunk : {uint64_t{16384}, uint64_t{1} << 20}) {
    const auto hits = testing::carve(drive, chunk);
    auto at = [&](uint64_t start) { return testing::hit_at(hits, start); };
    const Hit* g = at(gpl_at);
    ASSERT_NE(g, nullptr) << chunk;
    EXPECT_EQ(g->type_code, TXTA) << chunk;
    EXPECT_EQ(g->size, gpl.size()) << chunk;
    const Hit* h = at(page_at);
    ASSERT_NE(h, nullptr) << chunk;
    EXPECT_EQ(h->type_code, filetypes::code("HTML")) << chunk;
    EXPECT_EQ(h->size, page.size()) << chunk;
    // Nothing else starts inside the texts.
    for (const auto& x : hits) {
      EXPECT_FALSE(x.start > gpl_at && x.start < gpl_at + gpl.size()) << x.start << " " << x.type_code << " " << x.size << " chunk " << chunk;
      EXPECT_FALSE(x.start > page_at && x.start < page_at + page.size()) << x.start;
    }
  }
}

// A text run whose last sector is the first of another file (the detector
// takes a compressed file's first sector for the text's end) gives way to
// that file: the file is found where it starts, whole, and the text ends
// there; the same two texts before zeros keep their own lengths.
TEST(TextCarving, AFileStartingInATextsLastSectorIsFound) {
  const auto gpl = license();
  const auto gz = slurp("/usr/share/doc/base-files/changelog.gz");
  ASSERT_GT(gpl.size(), 8192u);
  ASSERT_GT(gz.size(), 4096u);
  std::vector<uint8_t> drive(1 << 20, 0);
  // Whole sectors of text, then the gzip file at the next sector; then a
  // text that ends inside its last sector, zeros, and the file again.
  const size_t text_at = 4096, gz_at = text_at + 8192, text2_at = 256 * 1024, gz2_at = text2_at + 3 * 512;
  std::copy(gpl.begin(), gpl.begin() + 8192, drive.begin() + text_at);
  std::copy(gz.begin(), gz.end(), drive.begin() + gz_at);
  std::copy(gpl.begin(), gpl.begin() + 1000, drive.begin() + text2_at);
  std::copy(gz.begin(), gz.end(), drive.begin() + gz2_at);
  for (uint64_t chunk : {uint64_t{16384}, uint64_t{1} << 20}) {
    const auto hits = testing::carve(drive, chunk);
    auto at = [&](uint64_t start) { return testing::hit_at(hits, start); };
    for (auto [t, g, n] : {std::tuple{text_at, gz_at, size_t{8192}}, std::tuple{text2_at, gz2_at, size_t{1000}}}) {
      const Hit* text = at(t);
      ASSERT_NE(text, nullptr) << chunk;
      EXPECT_EQ(text->type_code, TXTA) << chunk;
      EXPECT_EQ(text->size, n) << t << " chunk " << chunk;
      const Hit* z = at(g);
      ASSERT_NE(z, nullptr) << g << " chunk " << chunk;
      EXPECT_EQ(z->type_code, filetypes::code("GZ")) << chunk;
      EXPECT_EQ(z->size, gz.size()) << chunk;
    }
  }
}

// Texts of the system whose kinds have opening lines (a shell script of
// gzip, a C header of the C library, an Xcode project of Dear ImGui's
// examples), on a drive between zeros. A scan that carves only those kinds
// has no plain-text carving and finds each by its head rules alone; the
// default scan finds them as text and refines them. Both give each file at
// its sector with its kind and its exact length.
TEST(TextCarving, TextKindsFoundByTheirHeadsWithAndWithoutPlainText) {
  const struct {
    const char* path;
    const char* code;
  } files[] = {
      {"/usr/bin/gunzip", "RIPT"},
      {"/usr/include/poll.h", "CE_C"},
      {"/usr/share/doc/libimgui-dev/examples/example_apple_metal/example_apple_metal.xcodeproj/project.pbxproj",
       "PROJ"},
  };
  std::vector<uint8_t> drive(1 << 20, 0);
  std::vector<std::tuple<size_t, size_t, uint32_t>> placed;
  size_t at = 16 * 512;
  for (const auto& f : files) {
    const auto text = slurp(f.path);
    ASSERT_LT(at + text.size(), drive.size()) << f.path;
    std::copy(text.begin(), text.end(), drive.begin() + static_cast<ptrdiff_t>(at));
    placed.emplace_back(at, text.size(), filetypes::code(f.code));
    at = (at + text.size() + 64 * 512) / 512 * 512;
  }
  ScanOptions only_kinds;
  only_kinds.types = std::vector<uint32_t>{filetypes::code("RIPT"), filetypes::code("CE_C"), filetypes::code("PROJ")};
  for (const bool plain : {false, true}) {
    for (uint64_t chunk : {uint64_t{16384}, uint64_t{1} << 20}) {
      FtScan s(plain ? ScanOptions{} : only_kinds);
      const auto hits = testing::carve(drive, s, chunk);
      for (const auto& [start, size, code] : placed) {
        const Hit* h = testing::hit_at(hits, start);
        ASSERT_NE(h, nullptr) << start << " plain " << plain << " chunk " << chunk;
        EXPECT_EQ(h->type_code, code) << start << " plain " << plain;
        EXPECT_EQ(h->size, size) << start << " plain " << plain << " chunk " << chunk;
      }
      if (!plain) {
        EXPECT_EQ(hits.size(), placed.size()) << chunk;
      }
    }
  }
}

// The start of a volume of 4 KiB clusters: 80 small gzip files of the
// system, each at a cluster, from which the carver learns the grid.
std::vector<uint8_t> clustered_volume() {
  std::vector<uint8_t> drive;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/doc")) {
    const auto p = e.path() / "changelog.Debian.gz";
    if (n == 80 || !std::filesystem::is_regular_file(p) || std::filesystem::file_size(p) >= 16384) continue;
    const auto f = slurp(p.string());
    drive.insert(drive.end(), f.begin(), f.end());
    drive.resize((drive.size() + 4095) / 4096 * 4096, 0);
    ++n;
  }
  EXPECT_EQ(n, 80u);
  return drive;
}

// On a volume of 4 KiB clusters, the strings inside a program are the
// program's own: a text that begins inside the program while it is open
// is no file, off the cluster grid or on it (a program's closing row lets
// no text end it). A real page in the next cluster, whose last sector is
// filled up with other data, is found whole.
TEST(TextCarving, TextInsideAProgramOffTheClusterGridIsNoFile) {
  const auto program = slurp("/bin/bash");
  const auto page = slurp("/usr/share/doc/base-passwd/users-and-groups.html");
  auto cluster = [](size_t n) { return (n + 4095) / 4096 * 4096; };
  std::vector<uint8_t> drive = clustered_volume();
  uint32_t x = 5;
  auto noise = [&](size_t n) {
    drive.push_back(0);
    while (--n) drive.push_back(uint8_t((x = x * 1103515245 + 12345) >> 16));
  };
  const size_t program_at = drive.size();
  drive.insert(drive.end(), program.begin(), program.end());
  noise(cluster(drive.size()) - drive.size());
  const size_t page_at = drive.size();
  drive.insert(drive.end(), page.begin(), page.end());
  noise(cluster(drive.size()) - drive.size() + 4096);
  drive.resize(drive.size() + 65536, 0);
  for (uint64_t chunk : {uint64_t{1} << 20, uint64_t{65536}}) {
    SCOPED_TRACE(chunk);
    const auto hits = testing::carve(drive, chunk);
    for (const auto& h : hits) {
      if (h.start > program_at && h.start < program_at + program.size()) {
        EXPECT_EQ(h.start % 4096, 0u) << "a find at " << h.start - program_at << " in the program";
        EXPECT_NE(h.type_code, TXTA) << "a text at " << h.start - program_at << " in the program";
      }
    }
    const Hit* h = testing::hit_at(hits, page_at);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type_code, filetypes::code("HTML"));
    EXPECT_EQ(h->size, page.size());
  }
}

// A font's tables hold text (its names and licence, in 8-bit and UTF-16
// form, the PostScript names of its glyphs), some of it at the start of a
// cluster: on a volume whose grid the carver knows, that text is the
// font's, no file of its own, and the font comes out whole.
TEST(TextCarving, TextInsideAFontDoesNotEndIt) {
  const std::string dir = "/usr/share/fonts/truetype/dejavu/";
  if (!std::filesystem::exists(dir + "DejaVuSerif.ttf")) GTEST_SKIP() << "no DejaVu fonts (fonts-dejavu-core)";
  for (const char* name : {"DejaVuSerif.ttf", "DejaVuSansMono-Bold.ttf", "DejaVuSans-Oblique.ttf"}) {
    SCOPED_TRACE(name);
    if (!std::filesystem::exists(dir + name)) continue;
    const auto font = slurp(dir + name);
    std::vector<uint8_t> drive = clustered_volume();
    const size_t at = drive.size();
    drive.insert(drive.end(), font.begin(), font.end());
    drive.resize(drive.size() + 65536, 0);
    const auto hits = testing::carve(drive, uint64_t{1} << 20);
    const Hit* h = testing::hit_at(hits, at);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type_code, filetypes::code("TTF"));
    EXPECT_GE(h->size, font.size());
    for (const auto& x : hits)
      if (x.start > at && x.start < at + font.size())
        ADD_FAILURE() << "a find of type " << std::hex << x.type_code << std::dec << " at " << x.start - at
                      << " in the font";
  }
}

// Raw pictures without a parser whose pixel rows read as letters (the
// layouts fixture's netpbm X window dumps, ImageMagick's rose as a Sun
// raster and an X window dump, the corpus's kinds of the carving
// benchmark): a plain text found inside such a picture while it is open,
// at a sector or a cluster, is the picture's, no file of its own, and the
// picture still comes out whole. A text in the cluster after the picture's
// end (its slack zero) ends the picture and is found whole. Text left in
// the picture's slack is passed over to a page that begins in the next
// cluster, which is found whole.
TEST(TextCarving, TextInsideARawPictureIsNoFile) {
  const auto gpl = license();
  const auto page = slurp("/usr/share/doc/base-passwd/users-and-groups.html");
  ASSERT_GT(page.size(), 1000u);
  const std::pair<const char*, const char*> pictures[] = {
      {"carve_layouts", "n1.xwd"}, {"carve_layouts", "n2.xwd"}, {"text_pixels", "rose.sun"}, {"text_pixels", "rose.xwd"}};
  for (const auto& [fixture, name] : pictures) {
    SCOPED_TRACE(name);
    const auto picture = testing::fixture_file(fixture, name);
    ASSERT_GT(picture.size(), 20000u);
    std::vector<uint8_t> drive = clustered_volume();
    const size_t at = drive.size();
    drive.insert(drive.end(), picture.begin(), picture.end());
    drive.resize((drive.size() + 4095) / 4096 * 4096, 0);
    const size_t text_at = drive.size();
    drive.insert(drive.end(), gpl.begin(), gpl.end());
    drive.resize(drive.size() + 65536, 0);
    for (uint64_t chunk : {uint64_t{65536}, uint64_t{1} << 20}) {
      const auto hits = testing::carve(drive, chunk);
      const Hit* h = testing::hit_at(hits, at);
      ASSERT_NE(h, nullptr) << chunk;
      EXPECT_GE(h->size, picture.size()) << chunk;
      const Hit* t = testing::hit_at(hits, text_at);
      ASSERT_NE(t, nullptr) << chunk;
      EXPECT_EQ(t->type_code, TXTA) << chunk;
      EXPECT_EQ(t->size, gpl.size()) << chunk;
      for (const auto& x : hits)
        if (x.start > at && x.start < at + picture.size())
          ADD_FAILURE() << "a find of type " << std::hex << x.type_code << std::dec << " at " << x.start - at
                        << " in the picture, chunk " << chunk;
    }
    // The picture, its last sector filled up with zeros, text in the rest
    // of its cluster and two more, then the page.
    std::vector<uint8_t> slack = clustered_volume();
    const size_t pic_at = slack.size();
    slack.insert(slack.end(), picture.begin(), picture.end());
    slack.resize((slack.size() + 511) / 512 * 512, 0);
    const size_t fill = (4096 - slack.size() % 4096) % 4096 + 8192;
    slack.insert(slack.end(), gpl.begin(), gpl.begin() + static_cast<ptrdiff_t>(fill));
    const size_t page_at = slack.size();
    slack.insert(slack.end(), page.begin(), page.end());
    slack.resize(slack.size() + 65536, 0);
    for (uint64_t chunk : {uint64_t{65536}, uint64_t{1} << 20}) {
      const auto hits = testing::carve(slack, chunk);
      ASSERT_NE(testing::hit_at(hits, pic_at), nullptr) << chunk;
      const Hit* h = testing::hit_at(hits, page_at);
      ASSERT_NE(h, nullptr) << "the page, chunk " << chunk;
      EXPECT_EQ(h->type_code, filetypes::code("HTML")) << chunk;
    }
  }
}

// Lines of hexadecimal digits go on a text: a PostScript halftone file of
// ghostscript is 3,485 lines of 64 hex digits after its comments. Carved in
// chunks, each chunk's first blocks of them are judged without the text
// before them, and the file used to end there, its rest found as a text of
// its own. It comes out whole before zeros (as text: it opens with a bare
// "%!", which names no PostScript level).
TEST(TextCarving, PostScriptWithHexDataIsFoundWhole) {
  const std::string ps = "/usr/share/ghostscript/10.00.0/lib/ht_ccsto.ps";
  if (!std::filesystem::exists(ps)) GTEST_SKIP() << "no ghostscript halftone file (ghostscript)";
  const auto halftone = slurp(ps);
  ASSERT_GT(halftone.size(), 200000u);
  std::vector<uint8_t> drive(8192, 0);
  drive.insert(drive.end(), halftone.begin(), halftone.end());
  drive.resize(drive.size() + 131072, 0);
  for (uint64_t chunk : {uint64_t{16384}, uint64_t{65536}, uint64_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    const auto hits = testing::carve(drive, chunk);
    const Hit* h = testing::hit_at(hits, 8192);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->type_code == filetypes::code("PS") || h->type_code == TXTA) << h->type_code;
    EXPECT_EQ(h->size, halftone.size());
    for (const auto& x : hits) EXPECT_FALSE(x.start > 8192 && x.start < 8192 + halftone.size()) << x.start;
  }
}

// XML files of real sites in code pages and multi-byte national sets,
// each declaring its encoding (the test data of the chardet package, which
// Google's Cloud SDK ships): their letters are bytes of 0x80 and up that
// read as no Latin text, so the text used to end at the first block of
// them, or was never found. Each is found at its cluster as XML, whole
// before zeros, and ends within its last sector before random data.
TEST(TextCarving, XmlInADeclaredCodePageIsFoundWhole) {
  const std::string dir = "/usr/lib/google-cloud-sdk/platform/gsutil/third_party/chardet/tests/";
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no chardet test data (google-cloud-sdk)";
  const char* names[] = {
      "GB2312/xy15400.blogcn.com.xml",          "SHIFT_JIS/1affliate.com.xml",
      "KOI8-R/music.peeps.ru.xml",              "windows-1255-hebrew/notes.co.il.50.xml",
      "EUC-KR/calmguy.egloos.com.xml",          "iso-8859-7-greek/disabled.gr.xml",
      "MacCyrillic/forum.template-toolkit.ru.6.xml", "windows-1250-hungarian/torokorszag.blogspot.com.xml",
  };
  uint32_t x = 7;
  for (const bool random_after : {false, true}) {
    std::vector<uint8_t> drive(65536, 0);
    std::vector<std::pair<size_t, size_t>> placed;
    for (const char* name : names) {
      const auto text = slurp(dir + name);
      ASSERT_GT(text.size(), 1000u) << name;
      placed.emplace_back(drive.size(), text.size());
      drive.insert(drive.end(), text.begin(), text.end());
      const size_t gap = (4096 - drive.size() % 4096) % 4096 + 8192;
      for (size_t i = 0; i < gap; ++i) drive.push_back(random_after ? uint8_t((x = x * 1103515245 + 12345) >> 16) : 0);
    }
    drive.resize(drive.size() + 65536, 0);
    for (uint64_t chunk : {uint64_t{16384}, uint64_t{1} << 20}) {
      const auto hits = testing::carve(drive, chunk);
      for (size_t i = 0; i < placed.size(); ++i) {
        SCOPED_TRACE(std::string(names[i]) + (random_after ? " random after" : " zeros after") + " chunk " +
                     std::to_string(chunk));
        const auto [at, size] = placed[i];
        const Hit* h = testing::hit_at(hits, at);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->type_code, filetypes::code("XML"));
        if (random_after) {
          EXPECT_GE(h->size, size);
          EXPECT_LT(h->size, size + 512);
        } else {
          EXPECT_EQ(h->size, size);
        }
      }
    }
  }
}

// Files laid right after a text, on a volume of 4 KiB clusters: the free
// space's text (the license cut in the middle of a line, as a run of
// clusters of old text holds it, beginning at a chunk's start) or a text
// file whose last cluster is filled up with random data. Each file comes
// out whole with its own code, and the text before it ends where it does:
// groff's PostScript of a manual page, ImageMagick's X pixmap (once taken
// for C source), bzip2's HTML manual, a page whose lines at sector starts
// begin with "//" (LibreOffice's Access2Base help, a wiki's emphasis, once
// split there as C source), gzip's stream of the BSD licence (its first
// sector once read as the text's last block), and XML of the shared MIME
// database whose last sector goes on with random slack before another
// (its last 460 bytes were lost).
TEST(TextCarving, FilesRightAfterATextComeOutWhole) {
  const auto gpl = license();
  auto file = [](const char* path) {
    return std::filesystem::exists(path) ? slurp(path) : std::vector<uint8_t>{};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t code;
    bool random_text_slack;  // the text before is a file with random slack, not free-space text
  };
  std::vector<Case> cases = {
      {"groff PostScript", testing::made("zcat /usr/share/man/man1/gzip.1.gz | groff -Tps -man > g.ps", "g.ps", "groff"),
       filetypes::code("PS"), false},
      {"ImageMagick X pixmap", testing::made("convert rose: r.xpm", "r.xpm", "imagemagick"), filetypes::code("XPM"),
       false},
      {"bzip2 manual", file("/usr/share/doc/bzip2/manual.html"), filetypes::code("HTML"), false},
      {"Access2Base help", file("/usr/share/doc/libreoffice-common/access2base.html"), filetypes::code("HTML"),
       false},
      {"gzip of the BSD licence", testing::made("gzip -9n < /usr/share/common-licenses/BSD > b.gz", "b.gz", "gzip"),
       filetypes::code("GZ"), false},
      {"MIME XML", file("/usr/share/mime/application/vnd.openxmlformats-officedocument.wordprocessingml.template.xml"),
       filetypes::code("XML"), true},
  };
  const auto xml = file("/usr/share/mime/application/vnd.oasis.opendocument.chart-template.xml");
  uint32_t x = 38;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes.empty() || xml.empty()) {
      ADD_FAILURE() << "missing on this system: " << c.name;  // the packages of the base image hold them
      continue;
    }
    std::vector<uint8_t> drive(1 << 20, 0);
    size_t text_size = 20480;
    if (c.random_text_slack) {
      drive.insert(drive.end(), xml.begin(), xml.end());
      text_size = xml.size();
      while (drive.size() % 4096) drive.push_back(uint8_t((x = x * 1103515245 + 12345) >> 16));
    } else {
      drive.insert(drive.end(), gpl.begin(), gpl.begin() + static_cast<ptrdiff_t>(text_size));
    }
    const size_t at = drive.size();
    drive.insert(drive.end(), c.bytes.begin(), c.bytes.end());
    drive.resize((drive.size() + 4095) / 4096 * 4096 + (1 << 20), 0);
    for (uint64_t chunk : {uint64_t{65536}, uint64_t{1} << 20}) {
      const auto hits = testing::carve(drive, chunk);
      const Hit* t = testing::hit_at(hits, 1 << 20);
      ASSERT_NE(t, nullptr) << chunk;
      // Random slack may go on with a few bytes that read as letters.
      EXPECT_GE(t->size, text_size) << chunk;
      EXPECT_LT(t->size, c.random_text_slack ? text_size + 512 : text_size + 1) << chunk;
      const Hit* h = testing::hit_at(hits, at);
      ASSERT_NE(h, nullptr) << chunk;
      EXPECT_EQ(h->type_code, c.code) << std::hex << h->type_code << std::dec << " chunk " << chunk;
      EXPECT_EQ(h->size, c.bytes.size()) << chunk;
      for (const auto& y : hits)
        if (y.start > at && y.start < at + c.bytes.size())
          ADD_FAILURE() << "a find of type " << std::hex << y.type_code << std::dec << " at " << y.start - at
                        << " inside, chunk " << chunk;
    }
  }
}

// A bzip2 file is one compressed stream and holds no text: a text that
// begins after its last cluster's random slack and two clusters of random
// data is a file of its own, found whole, and the bzip2 file (of the
// license, made by bzip2) ends there, not past the text.
TEST(TextCarving, ATextAfterABzip2FileIsFound) {
  const auto bz = testing::made("bzip2 -9 < /usr/share/common-licenses/GPL-3 > g.bz2", "g.bz2", "bzip2");
  const auto text = slurp("/usr/share/common-licenses/Apache-2.0");
  std::vector<uint8_t> drive(1 << 20, 0);
  drive.insert(drive.end(), bz.begin(), bz.end());
  uint32_t x = 9;
  const size_t noise = (4096 - drive.size() % 4096) % 4096 + 8192;
  for (size_t i = 0; i < noise; ++i) drive.push_back(uint8_t((x = x * 1103515245 + 12345) >> 16));
  const size_t at = drive.size();
  drive.insert(drive.end(), text.begin(), text.end());
  drive.resize(drive.size() + (1 << 20), 0);
  for (uint64_t chunk : {uint64_t{65536}, uint64_t{1} << 20}) {
    const auto hits = testing::carve(drive, chunk);
    const Hit* b = testing::hit_at(hits, 1 << 20);
    ASSERT_NE(b, nullptr) << chunk;
    EXPECT_EQ(b->type_code, filetypes::code("BZ2")) << chunk;
    EXPECT_GE(b->size, bz.size()) << chunk;
    EXPECT_LE(b->size, at - (1 << 20)) << chunk;
    const Hit* t = testing::hit_at(hits, at);
    ASSERT_NE(t, nullptr) << chunk;
    EXPECT_EQ(t->type_code, TXTA) << chunk;
    EXPECT_EQ(t->size, text.size()) << chunk;
  }
}

}  // namespace
}  // namespace quorlin::scan::ftscan::text
