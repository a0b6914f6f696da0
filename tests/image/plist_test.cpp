// The property-list reader on the cases that decide what an image opens
// as: wrappers, keys, integers, base64, entities, nesting and comments.
#include <gtest/gtest.h>

#include "quorlin/image/plist.hpp"

using namespace quorlin::image::plist;

namespace {

quorlin::Result<Value> parse_text(const std::string& s) {
  return parse(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string error_of(const std::string& s) {
  auto r = parse_text(s);
  return r ? std::string("parsed") : r.error().message;
}

}  // namespace

TEST(Plist, ValuesOfEveryKind) {
  auto v = parse_text(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><!-- <dict> in a comment -->\n"
      "<dict><key>n</key><integer> -42 </integer><key>s</key><string>a &amp;lt; b &lt;</string>"
      "<key>d</key><data>\n\tAAEC\n\tAw</data><key>t</key><true/><key>f</key><false></false>"
      "<key>e</key><integer/><key>r</key><real>1.5</real><key>a</key><array><string/><dict/></array>"
      "<key>n</key><string>second</string><key>big</key><string> 123 </string></dict></plist>");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->kind, Value::Kind::Dict);
  EXPECT_EQ(v->get("n")->as_int(), -42);  // the first of two pairs with one key
  EXPECT_EQ(v->dict.size(), 10u);
  EXPECT_EQ(v->get("s")->text, "a &lt; b <");
  EXPECT_EQ(v->get("d")->data, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_TRUE(v->get("t")->boolean);
  EXPECT_FALSE(v->get("f")->boolean);
  EXPECT_EQ(v->get("f")->kind, Value::Kind::Bool);
  EXPECT_EQ(v->get("e")->kind, Value::Kind::Ignored);
  EXPECT_EQ(v->get("r")->kind, Value::Kind::Ignored);
  EXPECT_EQ(v->get("a")->array.size(), 2u);
  EXPECT_EQ(v->get("big")->as_int(), 123);
  EXPECT_EQ(v->get("missing"), nullptr);
  // Without the plist wrapper the same dictionary results.
  auto bare = parse_text("<dict><key>k</key><integer>-9223372036854775808</integer></dict>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->get("k")->as_int(), INT64_MIN);
}

TEST(Plist, RefusalsNameTheirFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"<dict><key>k</key></dict>", "property list: dict key without a value"},
      {"<dict><string>x</string></dict>", "property list: dict entry without a key"},
      {"<dict><key>k</key><integer>9223372036854775808</integer></dict>", "property list: invalid integer"},
      {"<dict><key>k</key><integer>+</integer></dict>", "property list: invalid integer"},
      {"<dict><key>k</key><data>AA*A</data></dict>", "property list: invalid base64 data"},
      {"<plist><!-- no end", "property list: unterminated comment"},
      {"<plist></plist>", "property list: empty plist"},
      {"just text", "property list: no plist element"},
      {"<array><string>x</array>", "property list: unterminated element"},
      {"<array><string>x</string>", "property list: unterminated array"},
      {"<dict", "property list: unterminated tag"},
      {"\xff<dict/>", "property list: not UTF-8"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(error_of(doc), want) << doc;
}

TEST(Plist, DepthAndElementCountAreBounded) {
  auto nested = [](int n) {
    std::string s = "<array>";
    for (int i = 0; i < n; ++i) s += "<array>";
    for (int i = 0; i < n; ++i) s += "</array>";
    return s + "</array>";
  };
  EXPECT_EQ(error_of(nested(64)), "parsed");
  EXPECT_EQ(error_of(nested(65)), "property list: nested too deeply");
  std::string many = "<array>";
  for (int i = 0; i < 0x100000; ++i) many += "<true/>";
  EXPECT_EQ(error_of(many + "</array>"), "property list: too many elements");
}
