// The office readers' rules on small documents built in memory: XML
// attributes and references, relationships, list numbering, tables and
// their caps, sheets and dates, slides, RTF and the dispatch.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "quorlin-viewer/office/package.hpp"
#include "quorlin-viewer/office/pictures.hpp"
#include "quorlin-viewer/office/sheet.hpp"
#include "quorlin-viewer/office/wordml.hpp"
#include "quorlin-viewer/office/xlsx_styles.hpp"
#include "quorlin-viewer/office/xml.hpp"
#include "tests/viewer/office_support.hpp"

namespace quorlin_viewer::office {
namespace {

using viewer_tests::block_text;
using viewer_tests::blocks_of;
using viewer_tests::zip_of;

Event first_element(std::string_view xml) {
  static std::string keep;
  keep = xml;
  XmlReader r(std::string_view{keep});
  while (auto e = r.next()) {
    if (e->element()) return *e;
  }
  return {};
}

TEST(ViewerOfficeXml, AttributesSwitchesColoursAndReferences) {
  Event e = first_element("<w:x w:val=\"a&#x41;&amp;&#65;&#9;b\tc\r\nd\" r:embed=\"rId&foo;\" plain=\"1\" bad=\"&foo;\"/>");
  // Literal tabs and line ends become spaces; a character reference stays.
  EXPECT_EQ(attr(e, "val"), "aA&A\tb c d");
  EXPECT_EQ(rel_attr(e, "embed"), "rId&foo;");
  EXPECT_FALSE(rel_attr(e, "plain"));
  EXPECT_FALSE(attr(e, "bad"));
  EXPECT_FALSE(attr(e, "missing"));
  struct { const char* xml; bool on; } switches[] = {
      {"<b/>", true}, {"<b val='true'/>", true}, {"<b val='1'/>", true}, {"<b val='on'/>", true},
      {"<b val='0'/>", false}, {"<b val='none'/>", false}, {"<b val='false'/>", false}, {"<b val='False'/>", true}};
  for (auto& s : switches) EXPECT_EQ(on(first_element(s.xml)), s.on) << s.xml;
  EXPECT_EQ(hex_rgb("FF0000"), (Rgb{255, 0, 0}));
  EXPECT_EQ(hex_rgb("ff0000"), (Rgb{255, 0, 0}));
  EXPECT_FALSE(hex_rgb("FFF"));
  EXPECT_FALSE(hex_rgb("auto"));
  EXPECT_FALSE(hex_rgb("FF00000"));
  EXPECT_EQ(general_ref("amp"), "&");
  EXPECT_EQ(general_ref("#x41"), "A");
  EXPECT_EQ(general_ref("#65"), "A");
  EXPECT_EQ(general_ref("nbsp"), "");
  EXPECT_EQ(general_ref("#xD800"), "");
  struct { const char* v; uint32_t n; } reps[] = {{"3", 3}, {"+3", 3}, {"0", 1}, {"-2", 1}, {"1000", 256}, {"", 1},
                                                  {"99999999999999999999999", 1}};
  for (auto& r : reps) EXPECT_EQ(rep(first_element(fmt::format("<c n='{}'/>", r.v)), "n"), r.n) << r.v;
  EXPECT_EQ(rep(first_element("<c/>"), "n"), 1u);
}

TEST(ViewerOfficeXml, MalformedMarkupEndsTheEventsAndNothingIsExpanded) {
  // A mismatched end tag is an error; events before it are delivered.
  XmlReader r(std::string_view("<a><b>x</c></a>"));
  int n = 0;
  while (r.next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(r.failed());
  // A document type with an internal entity is passed over; the entity's
  // reference gives no text (no expansion, no external fetch).
  std::string xml = R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "boom">]>)"
                    R"(<w:document><w:body><w:p><w:r><w:t>a&x;&y;b</w:t></w:r></w:p></w:body></w:document>)";
  Blocks out;
  Numbering none;
  xml_blocks({reinterpret_cast<const uint8_t*>(xml.data()), xml.size()}, out, Mode::WordProcessing, none,
             [](std::string_view) { return std::nullopt; });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(block_text(out), "ab\n");
}

TEST(ViewerOfficePackage, RelationshipTargetsAndNumberedParts) {
  EXPECT_EQ(resolve_target("word", "media/image1.png"), "word/media/image1.png");
  EXPECT_EQ(resolve_target("ppt/slides", "../media/image1.png"), "ppt/media/image1.png");
  EXPECT_EQ(resolve_target("ppt/slides", "/word/media/a.png"), "word/media/a.png");
  EXPECT_EQ(resolve_target("word", "./a//b.png"), "word/a/b.png");
  EXPECT_EQ(resolve_target("word", "../../../x.png"), "x.png");
  auto names = numbered_names({"ppt/slides/slide10.xml", "ppt/slides/slide2.xml", "ppt/slides/slide1.xml",
                               "ppt/slides/slideX.xml", "ppt/slides/slide.xml", "ppt/slides/slide01.xml",
                               "ppt/slides/slide3.xml.rels", "ppt/slides/slide99999999999.xml"},
                              "ppt/slides/slide");
  EXPECT_EQ(names, (std::vector<std::string>{"ppt/slides/slide01.xml", "ppt/slides/slide1.xml", "ppt/slides/slide2.xml",
                                             "ppt/slides/slide10.xml"}));
  std::string rels = R"(<Relationships><Relationship Id="a" Target="media/x.png"/>)"
                     R"(<Relationship Id="b" Target="http://x/y.png" TargetMode="External"/>)"
                     R"(<Relationship Id="a" Target="media/y.png"/></Relationships>)";
  std::string z = zip_of({{"word/_rels/document.xml.rels", rels}});
  auto a = Archive::open({reinterpret_cast<const uint8_t*>(z.data()), z.size()});
  ASSERT_TRUE(std::holds_alternative<Archive>(a));
  RelMap m = office::rels(std::get<Archive>(a), "word/document.xml");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], "word/media/y.png");
}

TEST(ViewerOfficePackage, MissingPartsAndArchivesGiveTheirMessages) {
  auto parse_text = [](std::string_view ext, const std::string& bytes) {
    auto r = parse(ext, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    auto* s = std::get_if<std::string>(&r);
    return s ? *s : std::string("blocks");
  };
  std::string empty_zip = zip_of({{"other.xml", "<a/>"}});
  EXPECT_EQ(parse_text("docx", empty_zip), CORRUPT);
  EXPECT_EQ(parse_text("odt", empty_zip), CORRUPT);
  EXPECT_EQ(parse_text("xlsx", empty_zip), "blocks");
  EXPECT_EQ(parse_text("pptx", empty_zip), "blocks");
  EXPECT_TRUE(parse_text("docx", "not a zip").starts_with(std::string(CORRUPT) + " ("));
  // The content is never sniffed: a package named .doc goes to the
  // compound-file reader.
  EXPECT_TRUE(parse_text("doc", empty_zip).starts_with(std::string(CORRUPT) + " ("));
  for (const char* ext : {"", "docm", ".", "DOCX"}) EXPECT_EQ(parse_text(ext, empty_zip), UNSUPPORTED) << ext;
  // A member that inflates to more than its declared size is damaged, and
  // is never inflated beyond it.
  std::string text = "<office:text>" + std::string(1 << 20, ' ') + "<text:p>hello</text:p></office:text>";
  std::string lying = zip_of({{"content.xml", text}});
  auto patch = [&](size_t at) {
    for (int k = 0; k < 4; ++k) lying[at + k] = k == 0 ? 100 : 0;
  };
  patch(22);
  patch(lying.find("PK\x01\x02") + 24);
  EXPECT_EQ(parse_text("odt", lying), CORRUPT);
  EXPECT_EQ(parse_text("odt", zip_of({{"content.xml", text}})), "blocks");
  // A member whose bytes fail their check is missing.
  std::string z = zip_of({{"content.xml", "<office:text><text:p>hello</text:p></office:text>"}}, false);
  z[z.find("hello")] = 'j';
  EXPECT_EQ(parse_text("odt", z), CORRUPT);
}

std::string docx(const std::string& body, const std::string& numbering = {}, const std::string& styles = {}) {
  std::vector<std::pair<std::string, std::string>> e = {
      {"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}};
  if (!numbering.empty()) e.emplace_back("word/numbering.xml", numbering);
  if (!styles.empty()) e.emplace_back("word/styles.xml", styles);
  return zip_of(e);
}

std::vector<std::string> lines(const Blocks& b) {
  std::vector<std::string> out;
  std::string t = block_text(b);
  size_t i = 0;
  while (i < t.size()) {
    size_t nl = t.find('\n', i);
    out.push_back(t.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

TEST(ViewerOfficeText, RunsMergeByLookAndHeadingsComeFromStyles) {
  Blocks b = blocks_of("docx", docx(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space='preserve'> world</w:t></w:r></w:p>"
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t></w:r><w:r><w:rPr><w:b/><w:i/></w:rPr><w:t> world</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val='Heading1'/></w:pPr><w:r><w:t>  Head  </w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val='TITLE'/></w:pPr><w:r><w:t>T</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:pStyle w:val='Subtitle'/><w:jc w:val='right'/></w:pPr><w:r><w:t>S</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>   </w:t></w:r></w:p>"
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText></w:r></w:p>"));
  ASSERT_EQ(b.size(), 6u);
  auto& s1 = std::get<Block::Styled>(b[0].v);
  ASSERT_EQ(s1.runs.size(), 1u);
  EXPECT_EQ(s1.runs[0].text, "Hello world");
  EXPECT_EQ(std::get<Block::Styled>(b[1].v).runs.size(), 2u);
  EXPECT_EQ(std::get<Block::Heading>(b[2].v).text, "Head");
  EXPECT_EQ(std::get<Block::Heading>(b[3].v).text, "T");
  EXPECT_EQ(std::get<Block::Styled>(b[4].v).align, ALIGN_RIGHT);
  EXPECT_EQ(block_text({b[5]}), "a\tb\n\n");
}

TEST(ViewerOfficeText, ListLabelsCountByLevelWithOverridesAndStyles) {
  std::string numbering =
      "<w:numbering><w:abstractNum w:abstractNumId='7'>"
      "<w:lvl w:ilvl='0'><w:start w:val='1'/><w:numFmt w:val='decimal'/><w:lvlText w:val='%1.'/></w:lvl>"
      "<w:lvl w:ilvl='1'><w:start w:val='1'/><w:numFmt w:val='lowerLetter'/><w:lvlText w:val='%1.%2)'/></w:lvl>"
      "<w:lvl w:ilvl='2'><w:numFmt w:val='bullet'/><w:lvlText w:val='x'/></w:lvl>"
      "<w:lvl w:ilvl='8'><w:numFmt w:val='none'/></w:lvl></w:abstractNum>"
      "<w:num w:numId='1'><w:abstractNumId w:val='7'/></w:num>"
      "<w:num w:numId='2'><w:abstractNumId w:val='7'/><w:lvlOverride w:ilvl='0'><w:startOverride w:val='5'/></w:lvlOverride></w:num>"
      "</w:numbering>";
  std::string styles = "<w:styles><w:style w:styleId='L'><w:pPr><w:numPr><w:numId w:val='1'/></w:numPr></w:pPr></w:style>"
                       "<w:style w:styleId='L2'><w:basedOn w:val='L'/><w:pPr><w:numPr><w:ilvl w:val='1'/></w:numPr></w:pPr></w:style>"
                       "<w:style w:styleId='Z'><w:pPr><w:numPr><w:numId w:val='0'/></w:numPr></w:pPr></w:style></w:styles>";
  auto p = [](std::string num, int lvl, std::string text) {
    return fmt::format("<w:p><w:pPr><w:numPr><w:ilvl w:val='{}'/><w:numId w:val='{}'/></w:numPr></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>",
                       lvl, num, text);
  };
  auto styled = [](std::string style, std::string text) {
    return fmt::format("<w:p><w:pPr><w:pStyle w:val='{}'/><w:numPr><w:numId w:val='0'/></w:numPr></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>", style, text);
  };
  Blocks b = blocks_of("docx", docx(p("1", 0, "a") + p("1", 1, "b") + p("1", 1, "c") + p("1", 0, "d") + p("1", 1, "e") +
                                        p("2", 0, "f") + p("2", 0, "g") + p("1", 2, "h") + p("1", 12, "i") +
                                        styled("L2", "j") + styled("Z", "k") + p("1", 0, " ") + p("1", 0, "l"),
                                    numbering, styles));
  EXPECT_EQ(lines(b), (std::vector<std::string>{"1. a", "    1.a) b", "    1.b) c", "2. d", "    2.a) e", "5. f", "6. g",
                                                "        \u2022 h", "                                 i", "    2.b) j", "k",
                                                "4. l"}));
  auto& first = std::get<Block::Styled>(b[1].v);
  EXPECT_EQ(first.runs[0].text, "    1.a) ");
}

// One picture part referred to by thousands of pictures: read once, its
// bytes shared, each picture with its own number.
TEST(ViewerOfficeText, APictureReferredToManyTimesIsReadOnce) {
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(1 << 20, 'x');
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "<w:p><w:r><w:drawing><a:blip r:embed='p'/></w:drawing></w:r></w:p>";
  std::string rels = "<Relationships><Relationship Id='p' Target='media/a.png'/></Relationships>";
  auto start = std::chrono::steady_clock::now();
  Blocks b = blocks_of("docx", zip_of({{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"},
                                       {"word/_rels/document.xml.rels", rels},
                                       {"word/media/a.png", png}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(b.size(), 5000u);
  auto& first = std::get<Block::Image>(b.front().v).pic;
  auto& last = std::get<Block::Image>(b.back().v).pic;
  EXPECT_EQ(first.bytes.get(), last.bytes.get());
  EXPECT_EQ(last.id, first.id + 4999);
  EXPECT_EQ(first.bytes->size(), png.size());
}

TEST(ViewerOfficeText, RomanAndLetterNumerals) {
  EXPECT_EQ(list_number(1994), "mcmxciv");
  EXPECT_EQ(list_number(0), "");
  EXPECT_EQ(list_number(64'000), std::string(64, 'm'));
  Numbering n;
  n.instances["1"] = "a";
  n.abstracts["a"][0] = {"upperRoman", "%1", 1994};
  EXPECT_EQ(list_label(n, "1", 0), "MCMXCIV");
  n.abstracts["a"][0] = {"lowerLetter", "%1", 28};
  n.counters.clear();
  EXPECT_EQ(list_label(n, "1", 0), "bb");
  n.abstracts["a"][0] = {"decimalZero", "%1", 3};
  n.counters.clear();
  EXPECT_EQ(list_label(n, "1", 0), "03");
  EXPECT_FALSE(list_label(n, "nope", 0));
}

TEST(ViewerOfficeText, TablesTrimRepeatAndStayWithinTheirCaps) {
  Blocks b = blocks_of("docx", docx(
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr>"
      "<w:tr><w:tc><w:p><w:r><w:t> </w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<Block::Grid>(b[0].v).rows, (Rows{{"a\nb"}}));
  // A row repeated a million times, of a cell repeated 16,384 times, in
  // a table that repeats it past the row cap.
  std::string content =
      "<office:document-content><office:body><office:spreadsheet><table:table table:name='S'>"
      "<table:table-row table:number-rows-repeated='1000000'><table:table-cell table:number-columns-repeated='16384'>"
      "<text:p>x</text:p></table:table-cell><table:table-cell table:number-columns-repeated='5'/></table:table-row>";
  for (int i = 0; i < 30; ++i) {
    content += "<table:table-row table:number-rows-repeated='1000'><table:table-cell><text:p>y</text:p></table:table-cell>"
               "<table:table-cell table:number-columns-repeated='1000'/></table:table-row>";
  }
  content += "</table:table></office:spreadsheet></office:body></office:document-content>";
  auto start = std::chrono::steady_clock::now();
  Blocks s = blocks_of("ods", zip_of({{"content.xml", content}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(std::get<Block::Heading>(s[0].v).text, "S");
  const Rows& rows = std::get<Block::Grid>(s[1].v).rows;
  ASSERT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows[0].size(), 256u);
  EXPECT_EQ(rows[255][255], "x");
  EXPECT_EQ(rows[256], (std::vector<std::string>{"y"}));
}

TEST(ViewerOfficeText, OpenDocumentPagesNestedParagraphsAndTruncatedBodies) {
  std::string content = "<office:document-content><office:body><office:presentation>"
                        "<draw:page><draw:frame><draw:text-box><text:p>one<text:s text:c='3'/>two</text:p></draw:text-box></draw:frame></draw:page>"
                        "<draw:page draw:name='Named'><text:p>a<draw:frame><draw:text-box><text:p>inner</text:p></draw:text-box></draw:frame>b</text:p>"
                        "<text:p>gone<office:annotation><text:p>note</text:p></office:annotation></text:p>"
                        "<text:p>cut off";
  Blocks b = blocks_of("odp", zip_of({{"content.xml", content}}));
  EXPECT_EQ(lines(b), (std::vector<std::string>{"Slide 1", "one   two", "Named", "a", "innerb", "gone"}));
}

TEST(ViewerOfficeSheet, ReferencesDatesAndFormats) {
  EXPECT_EQ(cell_ref("AA3"), (std::pair<uint32_t, uint32_t>{2, 26}));
  EXPECT_EQ(cell_ref("A1"), (std::pair<uint32_t, uint32_t>{0, 0}));
  for (const char* bad : {"a1", "A0", "$A$1", "1A", "A", "", "A1B"}) EXPECT_FALSE(cell_ref(bad)) << bad;
  struct { double v; bool y1904; const char* text; } dates[] = {
      {45000, false, "2023-03-15"}, {45000.5, false, "2023-03-15 12:00:00"}, {0.25, false, "06:00:00"},
      {0, false, "1899-12-31"},     {60, false, "1900-03-01"},               {61, false, "1900-03-01"},
      {0, true, "1904-01-01"},      {-1, false, "-1"},                       {3000000, false, "3000000"},
      {1e20, false, "100000000000000000000"}, {-0.5, false, "-0.5"}};
  for (auto& d : dates) EXPECT_EQ(date_text(d.v, d.y1904), d.text) << d.v;
  struct { const char* code; bool date; } codes[] = {{"yyyy-mm-dd", true}, {"[Red]0.00", false}, {"0.00\"d\"", false},
                                                     {"[h]:mm", true},     {"0.00\\d", false},    {"General", false}};
  for (auto& c : codes) EXPECT_EQ(is_date_format(c.code), c.date) << c.code;
}

std::string xlsx_doc(const std::string& sheet, const std::string& styles = {}, const std::string& shared = {}) {
  std::vector<std::pair<std::string, std::string>> e = {{"xl/worksheets/sheet1.xml", sheet}};
  if (!styles.empty()) e.emplace_back("xl/styles.xml", styles);
  if (!shared.empty()) e.emplace_back("xl/sharedStrings.xml", shared);
  return zip_of(e);
}

TEST(ViewerOfficeSheet, CellsFindTheirPlacesTypesAndStyles) {
  std::string styles = "<styleSheet><numFmts><numFmt numFmtId='164' formatCode='yyyy-mm-dd'/></numFmts>"
                       "<fonts><font/><font><b/><sz val='14'/><color theme='1'/></font></fonts>"
                       "<fills><fill/><fill><patternFill><fgColor rgb='FF00FF00' tint='0.5'/></patternFill></fill></fills>"
                       "<cellXfs><xf numFmtId='0'/><xf numFmtId='164' fontId='1' fillId='1'><alignment horizontal='center'/></xf>"
                       "<xf numFmtId='14'/></cellXfs></styleSheet>";
  std::string shared = "<sst><si><t>zero</t></si><si/><si><r><t>t</t></r><r><t>wo</t></r><rPh><t>no</t></rPh></si></sst>";
  std::string sheet = "<worksheet><sheetData>"
                      "<row><c><v>1</v></c><c t='s'><v>2</v></c><c t='b'><v>1</v></c><c t='b'><v>true</v></c></row>"
                      "<row r='3'><c r='C5' s='1'><v>45000</v></c><c s='2'><v>0.25</v></c><c t='inlineStr'><is><t>in</t></is></c></row>"
                      "<row><c><v>0.30000000000000004</v></c><c t='s'><v>9</v></c><c r='a1'><v>x</v></c></row>"
                      "</sheetData><mergeCells><mergeCell ref='A10:C11'/><mergeCell ref='A4000:IV4999'/>"
                      "<mergeCell ref='A4000:B4999'/></mergeCells></worksheet>";
  Blocks b = blocks_of("xlsx", xlsx_doc(sheet, styles, shared));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(std::get<Block::Heading>(b[0].v).text, "Sheet1");
  const SheetRows& rows = std::get<Block::Sheet>(b[1].v).rows;
  ASSERT_EQ(rows.size(), 4999u);
  EXPECT_EQ(rows[0][0].text, "1");
  EXPECT_EQ(rows[0][1].text, "two");
  EXPECT_EQ(rows[0][2].text, "TRUE");
  EXPECT_EQ(rows[0][3].text, "FALSE");
  EXPECT_EQ(rows[4][2].text, "2023-03-15");
  EXPECT_EQ(rows[4][3].text, "06:00:00");
  EXPECT_EQ(rows[4][4].text, "in");
  // The next row follows the previous row element, not the cell moved by
  // its reference.
  EXPECT_EQ(rows[3][0].text, "0.30000000000000004");
  EXPECT_EQ(rows[3][1].text, "");
  EXPECT_EQ(rows[3][2].text, "x");
  const CellStyle& st = rows[4][2].style;
  EXPECT_TRUE(st.bold);
  EXPECT_EQ(st.size, 14.0f);
  EXPECT_EQ(st.align, ALIGN_CENTRE);
  EXPECT_EQ(st.fill, (Rgb{128, 255, 128}));
  EXPECT_FALSE(st.color);  // no theme part: the theme colour is unknown
  EXPECT_EQ(rows[9][0].col_span, 3u);
  EXPECT_EQ(rows[9][0].row_span, 2u);
  EXPECT_TRUE(rows[10][2].covered);
  // The big merge fits the budget; the second, overlapping one does too.
  EXPECT_EQ(rows[3999][0].row_span, 1000u);
}

TEST(ViewerOfficeSheet, TintsAndMergeBudget) {
  EXPECT_EQ(tinted(Rgb{0, 0, 0}, 0.5), (Rgb{128, 128, 128}));
  CellMap cells;
  std::vector<Merge> merges = {{0, 3905, 0, 255}, {0, 1562, 0, 255}, {4000, 4001, 0, 0}, {5, 6000, 10, 10}};
  SheetRows rows = sheet_rows(cells, {}, merges);
  EXPECT_EQ(rows[0][0].row_span, 3906u);
  EXPECT_EQ(rows[4000][0].row_span, 2u);
  EXPECT_EQ(rows.size(), 5000u);
  EXPECT_EQ(rows[0][0].col_span, 256u);
  EXPECT_EQ(rows[1][0].row_span, 0u);  // the second is over budget: skipped
  EXPECT_TRUE(rows[1][0].covered);
  EXPECT_EQ(rows[5][10].row_span, 4995u);  // cut at the last row, and it fits
}

std::string pptx_doc(const std::vector<std::string>& slides, const std::string& pres, const std::string& pres_rels) {
  std::vector<std::pair<std::string, std::string>> e;
  if (!pres.empty()) e.emplace_back("ppt/presentation.xml", pres);
  if (!pres_rels.empty()) e.emplace_back("ppt/_rels/presentation.xml.rels", pres_rels);
  for (size_t i = 0; i < slides.size(); ++i) {
    if (!slides[i].empty()) e.emplace_back(fmt::format("ppt/slides/slide{}.xml", i + 1), slides[i]);
  }
  return zip_of(e);
}

TEST(ViewerOfficeSlides, OrderNumbersPlaceholdersAndSizes) {
  std::string title = "<p:sld><p:sp><p:nvSpPr><p:nvPr><p:ph type='title'/></p:nvPr></p:nvSpPr>"
                      "<p:spPr><a:xfrm><a:ext cx='1' cy='3429000'/></a:xfrm><a:solidFill><a:srgbClr val='00FF00'/></a:solidFill></p:spPr>"
                      "<p:txBody><a:p><a:pPr algn='r'/><a:r><a:rPr><a:solidFill><a:schemeClr val='tx1'/></a:solidFill></a:rPr><a:t>T</a:t></a:r></a:p>"
                      "<a:p><a:r><a:rPr><a:solidFill><a:srgbClr val='FF0000'/></a:solidFill></a:rPr><a:t>u</a:t></a:r></a:p></p:txBody></p:sp>"
                      "<p:sp><p:nvSpPr><p:nvPr><p:ph/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>b1</a:t></a:r></a:p>"
                      "<a:p><a:pPr><a:buNone/></a:pPr><a:r><a:rPr sz='2400'/><a:t>b2</a:t></a:r></a:p><a:p><a:r><a:t> </a:t></a:r></a:p></p:txBody></p:sp>"
                      "<p:sp><p:nvSpPr><p:nvPr><p:ph type='subTitle'/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:pPr algn='r'/><a:r><a:t>s</a:t></a:r></a:p></p:txBody></p:sp>"
                      "<p:sp><p:txBody><a:p><a:r><a:t>free</a:t></a:r></a:p></p:txBody></p:sp>"
                      "<p:sp><p:txBody><a:p/></p:txBody></p:sp></p:sld>";
  std::string broken = "<p:sld><p:sp><p:txBody><a:p><a:r><a:t>kept</a:t></a:r></a:p></p:txBody></p:sp><p:sp></a:bad>";
  std::string pres = "<p:presentation><p:sldIdLst><p:sldId id='256' r:id='r1'/><p:sldId id='257' r:id='r2'/>"
                     "<p:sldId id='258' r:id='rX'/><p:sldId id='259' r:id='r3'/></p:sldIdLst></p:presentation>";
  std::string rels = "<Relationships><Relationship Id='r1' Target='slides/slide1.xml'/>"
                     "<Relationship Id='r2' Target='slides/slide9.xml'/><Relationship Id='r3' Target='slides/slide2.xml'/></Relationships>";
  Blocks b = blocks_of("pptx", pptx_doc({title, broken}, pres, rels));
  ASSERT_EQ(b.size(), 2u);
  const Slide& s1 = std::get<Block::Slide>(b[0].v).slide;
  const Slide& s2 = std::get<Block::Slide>(b[1].v).slide;
  EXPECT_EQ(s1.number, 1u);
  EXPECT_EQ(s2.number, 3u);  // the missing second part keeps its number
  ASSERT_EQ(s1.shapes.size(), 4u);
  const Shape& t = s1.shapes[0];
  EXPECT_EQ(t.size, 44.0f);
  EXPECT_EQ(t.height_pct, 50u);
  EXPECT_EQ(t.align, ALIGN_RIGHT);
  EXPECT_EQ(t.fill, (Rgb{0, 255, 0}));
  EXPECT_EQ(t.color, (Rgb{255, 0, 0}));
  EXPECT_FALSE(t.paras[0].first);
  const Shape& body = s1.shapes[1];
  ASSERT_EQ(body.paras.size(), 2u);
  EXPECT_TRUE(body.paras[0].first);
  EXPECT_FALSE(body.paras[1].first);
  EXPECT_EQ(body.size, 24.0f);
  EXPECT_EQ(s1.shapes[2].align, ALIGN_CENTRE);
  EXPECT_EQ(s1.shapes[3].size, 18.0f);
  ASSERT_EQ(s2.shapes.size(), 1u);
  EXPECT_EQ(s2.shapes[0].paras[0].second, "kept");
  // Without identifiers the numbered parts are read in number order.
  std::string one = "<p:sld><p:sp><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:sld>";
  std::vector<std::string> parts(10);
  parts[0] = fmt::format(fmt::runtime(one), "one");
  parts[1] = fmt::format(fmt::runtime(one), "two");
  parts[9] = fmt::format(fmt::runtime(one), "ten");
  EXPECT_EQ(lines(blocks_of("pptx", pptx_doc(parts, "", ""))), (std::vector<std::string>{"one", "", "two", "", "ten", ""}));
}

std::string rtf_text(std::string_view s) { return rtf({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

TEST(ViewerOfficeRtf, DestinationsEscapesAndCodePages) {
  struct { const char* in; const char* out; } cases[] = {
      {R"({\rtf1{\fonttbl{\f0 Arial;}}{\colortbl;\red1;}{\stylesheet{x}}{\info{\title t}}{\pict 0102}a\par b})", "a\nb"},
      {R"({\rtf1{\*\unknown x{\par y}}z})", "z"},
      {R"({\rtf1\u8364?x})", "\u20ACx"},
      {R"({\rtf1\uc0\u8364 x})", "\u20ACx"},
      {R"({\rtf1\u-3913?})", "\uF0B7"},
      {R"({\rtf1\'e9})", "\u00E9"},
      {R"({\rtf1\ansicpg1251\'e9})", "\u0439"},
      {R"({\rtf1\ansicpg932\'82\'a0})", "\u3042"},
      {R"({\rtf1{\info\par}\tab x})", "\tx"},
      {"{\\rtf1 a\\", "a"},
      {"{\\rtf1 a\\'e", "a"},
      {R"({\rtf1\par  b})", "\n b"},
      {R"(}a{b})", "ab"},
      {R"({\rtf1 \emdash\endash\bullet\lquote\rdblquote\~\_\{\}\\})", "\u2014\u2013\u2022'\"\u00A0-{}\\"},
  };
  for (auto& c : cases) EXPECT_EQ(rtf_text(c.in), c.out) << c.in;
  // Lines: CR LF pairs end lines, a last line feed adds no empty block.
  auto b = blocks_of("rtf", "{\\rtf1 a\\par\\par b\\par}");
  EXPECT_EQ(lines(b), (std::vector<std::string>{"a", "", "b"}));
}

TEST(ViewerOfficeDispatch, BlockCapAndPictures) {
  std::string body;
  for (int i = 0; i < 60'000; ++i) body += "<text:p>p</text:p>";
  Blocks b = blocks_of("odt", zip_of({{"content.xml", "<office:text>" + body + "</office:text>"}}));
  EXPECT_EQ(b.size(), MAX_BLOCKS);
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
  auto p1 = pic(png), p2 = pic(png);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p2->id, p1->id + 1);
  EXPECT_FALSE(pic(std::vector<uint8_t>{'<', 's', 'v', 'g', '>'}));
  // An EMF header that no converter can read gives no picture.
  std::vector<uint8_t> emf(64, 0);
  emf[0] = 1;
  emf[40] = 0x20, emf[41] = 0x45, emf[42] = 0x4D, emf[43] = 0x46;
  EXPECT_TRUE(metafile::is_metafile(emf));
  EXPECT_FALSE(pic(emf));
}

}  // namespace
}  // namespace quorlin_viewer::office
