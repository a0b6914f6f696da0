// The C interface driven from a C program linked only against libquorlin:
// its own checks of the edge cases, then its recognition texts parsed by
// Python's json module and compared with the probe's partition map.
#include <nlohmann/json.hpp>

#include <sstream>

#include "tests/image/support.hpp"

using nlohmann::json;
using namespace quorlin::tests::image;

namespace {

std::vector<json> run_prog(const std::string& disk, const std::string& truncated) {
  int status = 0;
  auto out = quorlin::tests::run_command(quorlin::tests::bin_dir() + "/capi_prog " + disk + " " + truncated, &status);
  EXPECT_EQ(status, 0) << out;
  // Python's json module must accept every text as it stands.
  TempDir tmp;
  write_file(tmp / "out.txt", std::vector<uint8_t>(out.begin(), out.end()));
  int py = 0;
  quorlin::tests::run_command(
      "python3 -c 'import json,sys\nfor l in open(sys.argv[1]): json.loads(l)' " + tmp / "out.txt", &py);
  EXPECT_EQ(py, 0);
  std::vector<json> texts;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) texts.push_back(json::parse(l));
  return texts;
}

}  // namespace

TEST(CInterface, TheCProgramPassesAndItsJsonAgreesWithTheProbe) {
  const std::string disk = quorlin::tests::fixture("capi", "disk.img");
  const std::string cut = quorlin::tests::fixture("capi", "truncated.img");
  auto texts = run_prog(disk, cut);
  ASSERT_EQ(texts.size(), 2u);
  const json& full = texts[0];
  EXPECT_EQ(full["format"], "Byte to byte image file");
  EXPECT_EQ(full["size"], 24u << 20);
  EXPECT_EQ(full["scheme"], "Master Boot Record");
  EXPECT_TRUE(full["fs"].is_null());
  auto parts = json::parse(probe("parts " + disk));
  json want = json::array();
  for (const auto& p : parts["partitions"])
    if (!p["container"].get<bool>()) want.push_back(p);
  ASSERT_EQ(full["partitions"].size(), want.size());
  ASSERT_EQ(want.size(), 2u);  // the extended entry itself is left out
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(full["partitions"][i]["index"], want[i]["number"]);
    EXPECT_EQ(full["partitions"][i]["offset"], want[i]["start"]);
    EXPECT_EQ(full["partitions"][i]["size"], want[i]["size"]);
    EXPECT_EQ(full["partitions"][i]["type"], want[i]["type"]);
  }
  EXPECT_EQ(full["partitions"][0]["active"], true);
  EXPECT_EQ(full["partitions"][1]["index"], 5);
  const json& ext = full["partitions"][0]["fs"];
  EXPECT_EQ(ext["kind"], "Ext4");
  EXPECT_EQ(ext["label"], "q\"b\\s\t\xc3\xa9");
  auto fs = json::parse(probe("fs " + disk + " --offset 1048576 --size 4194304"));
  EXPECT_EQ(ext["size"], fs["size"]);
  EXPECT_EQ(full["partitions"][1]["fs"]["kind"], "FAT16");

  // The logical partition runs past the end of the cut copy: its size is
  // the map's, and recognition looks at what exists.
  const json& t = texts[1];
  EXPECT_EQ(t["size"], 12u << 20);
  ASSERT_EQ(t["partitions"].size(), 2u);
  EXPECT_EQ(t["partitions"][1]["size"], 16384u * 512);
  EXPECT_EQ(t["partitions"][0]["fs"]["kind"], "Ext4");
}

TEST(CInterface, TheLabelIsEscapedByTheFixedRules) {
  auto out = quorlin::tests::run_command(quorlin::tests::bin_dir() + "/capi_prog " +
                                         quorlin::tests::fixture("capi", "disk.img") + " " +
                                         quorlin::tests::fixture("capi", "truncated.img"));
  EXPECT_NE(out.find(R"("label":"q\"b\\s\u0009)" "\xc3\xa9\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"fs\":null,"), std::string::npos);
}

TEST(CInterface, TheLibraryExportsOnlyItsTenFunctions) {
  auto out = quorlin::tests::run_command("nm -D --defined-only " + quorlin::tests::bin_dir() +
                                         "/../lib/libquorlin.so | awk '{print $3}' | sort");
  EXPECT_EQ(out,
            "quorlin_close\nquorlin_device_count\nquorlin_device_info\nquorlin_last_error\nquorlin_open\n"
            "quorlin_read\nquorlin_recognize\nquorlin_size\nquorlin_string_free\nquorlin_version\n");
}
