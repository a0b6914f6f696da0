// The probe writes listing entries without the JSON library; its text must
// be what the library would have written, byte for byte.
#include <gtest/gtest.h>

#include "tests/tools/probe.hpp"

namespace {

using quorlin::fs::FileEntry;

FileEntry with_name(std::string name) {
  FileEntry e;
  e.name = std::move(name);
  e.id = 12;
  e.parent = 2;
  return e;
}

TEST(ProbeEntryText, EqualsTheLibrarysDump) {
  FileEntry full = with_name("report.txt");
  full.runs = {{4096, 8192}, {1 << 20, 512}};
  full.streams = {{"Zone.Identifier", 26}, {"caf\xc3\xa9", 0}};
  full.link = "../target";
  full.created = quorlin::Time{-86400, 5};
  full.modified = quorlin::Time{1700000000, 999999999};
  full.size = UINT64_MAX;
  full.mode = 0100644;
  full.attributes = 0x20;
  full.is_dir = true;
  full.deleted = true;
  const struct {
    FileEntry e;
    std::string path;
  } cases[] = {
      {full, "/dir/report.txt"},
      {with_name(""), ""},
      {with_name("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"), "/caf\xc3\xa9"},
      {with_name("quote\" back\\slash"), "/a\"b"},
      {with_name("tab\tnl\n\x01\x1f\x7f"), "/x"},
      {with_name("bad \xff\xfe utf-8 \xc3"), "/\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    auto j = probe::entry_json(c.e);
    j["path"] = c.path;
    std::string text;
    probe::append_entry(text, c.e, c.path);
    EXPECT_EQ(text, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << c.e.name;
  }
}

}  // namespace
