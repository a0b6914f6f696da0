// quorlin-probe scan over disks made by mkfs.*, mtools and xorriso, with
// partition maps intact, zeroed and damaged; each result file is read by
// the independent Python reader and by scan-dump, and checked against the
// fixture's layout and against the readers' own lost files.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/fixture.hpp"

namespace {

using nlohmann::json;
using quorlin::tests::bin_dir;
using quorlin::tests::fixture;
using quorlin::tests::fixture_dir;
using quorlin::tests::run_command;

std::string q(const std::string& s) { return "'" + s + "'"; }

json run_json(const std::string& cmd) {
  int st = 0;
  std::string out = run_command(cmd, &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out.substr(0, 2000);
  return json::parse(out, nullptr, false);
}

std::string tmp_file(const std::string& name) {
  return std::string(::testing::TempDir()) + "/" + name;
}

// The file scanned and decoded by both readers, which must agree.
json scan_and_read(const std::string& img, const std::string& args, const std::string& out) {
  json done = run_json(q(bin_dir() + "/quorlin-probe") + " scan " + q(img) + " " + args + " --quiet -o " + q(out) +
                       " 2>/dev/null");
  EXPECT_EQ(done.value("output", ""), out);
  json py = run_json("python3 " + q(std::string(QUORLIN_SOURCE_DIR) + "/tests/interop/scanfile.py") + " " + q(out));
  json probe = run_json(q(bin_dir() + "/quorlin-probe") + " scan-dump " + q(out));
  EXPECT_FALSE(py.is_discarded());
  EXPECT_EQ(py, probe);
  return py;
}

json section(const json& file, const std::string& tag) {
  for (const auto& s : file["sections"])
    if (s["tag"] == tag) return s["body"];
  return nullptr;
}

const std::map<std::string, int> kFileKinds = {{"FAT16", 1}, {"FAT32", 2}, {"exFAT", 3}, {"NTFS", 4},
                                               {"Ext2", 6},  {"Ext4", 8},  {"ISO9660", 15}};

TEST(ScanDisks, EveryVolumeFoundAtItsOffsetWithItsLostFiles) {
  const std::string dir = fixture_dir("scan");
  std::ifstream lf(dir + "/layout.json");
  json layout = json::parse(lf);
  for (const auto& [name, vols] : layout.items()) {
    SCOPED_TRACE(name);
    const std::string img = dir + "/" + name;
    json file = scan_and_read(img, "", tmp_file(name + ".scn"));
    json head = section(file, "SCAN");
    EXPECT_EQ(head["start"], 0);
    EXPECT_EQ(head["bytes_scanned"], head["drive_size"]);
    EXPECT_EQ(section(file, "BMAP")["chunks"].get<uint64_t>() * head["chunk_size"].get<uint64_t>(),
              head["bytes_scanned"].get<uint64_t>());
    EXPECT_TRUE(section(file, "RSUM").is_null());
    EXPECT_EQ(file["header"]["generator"].get<std::string>().rfind("0.3.0 (build ", 0), 0u);
    json found = section(file, "PART")["volumes"];
    json extra = section(file, "XTRA")["files"];
    for (const auto& v : vols) {
      // The damaged disk's ext2 volume lost its first superblock: only the
      // lost-volume search can bring it back.
      if (name == "mbr_damaged.img" && v["name"] == "ext2") continue;
      SCOPED_TRACE(v["name"].get<std::string>());
      auto it = std::find_if(found.begin(), found.end(), [&](const json& f) {
        return f["start"] == v["start"] && f["size"] == v["size"];
      });
      ASSERT_NE(it, found.end()) << found.dump();
      EXPECT_EQ((*it)["kind"], kFileKinds.at(v["kind"]));
      bool recognised = false;
      for (const auto& e : (*it)["evidence"]) recognised |= e[1] == "boot sector" || e[1] == "superblock";
      EXPECT_TRUE(recognised);
      // The volume's lost files are exactly what its reader answers.
      json orphans = run_json(q(bin_dir() + "/quorlin-probe") + " orphans " + q(img) + " --offset " +
                              std::to_string(v["start"].get<uint64_t>()));
      json mine = json::array();
      for (const auto& x : extra)
        if (x["volume_start"] == v["start"] && x["volume_size"] == v["size"]) mine.push_back(x);
      ASSERT_EQ(mine.size(), orphans.size());
      for (size_t i = 0; i < mine.size(); ++i) {
        EXPECT_EQ(mine[i]["name"], orphans[i]["name"]);
        EXPECT_EQ(mine[i]["id"], orphans[i]["id"]);
        EXPECT_EQ(mine[i]["parent"], orphans[i]["parent"]);
        EXPECT_EQ(mine[i]["size"], orphans[i]["size"]);
        EXPECT_EQ(mine[i]["folder"], orphans[i]["is_dir"]);
        EXPECT_EQ(mine[i]["deleted"], orphans[i]["deleted"]);
        EXPECT_EQ(mine[i]["runs"], orphans[i]["runs"]);
        EXPECT_EQ(mine[i]["modified"], orphans[i]["modified"]);
      }
    }
    // Every found volume but the ISO's emulated session copy sits where the
    // layout says.
    for (const auto& f : found) {
      bool known = std::any_of(vols.begin(), vols.end(), [&](const json& v) { return v["start"] == f["start"]; });
      EXPECT_TRUE(known || f["kind"] == 15) << f.dump();
    }
  }
  // The ext2 volume with lost inodes gives lost files, so the comparison
  // above is not only over empty lists.
  json mbr = scan_and_read(dir + "/mbr.img", "", tmp_file("mbr2.scn"));
  EXPECT_EQ(section(mbr, "XTRA")["files"].size(), 2u);
}

TEST(ScanDisks, PartitionTablesAreEvidenceAndChunksAreClassed) {
  json file = scan_and_read(fixture("scan", "gpt.img"), "", tmp_file("gpt_classes.scn"));
  json runs = section(file, "BMAP")["runs"];
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), json::array({11, 1}));  // the protective MBR and the GPT header
  EXPECT_EQ(runs.back(), json::array({11, 1}));   // the backup header at the end
  json vols = section(file, "PART")["volumes"];
  EXPECT_EQ(vols[0]["evidence"][2], json::array({0, "partition table"}));
  json nomap = scan_and_read(fixture("scan", "gpt_nomap.img"), "", tmp_file("nomap_classes.scn"));
  json nomap_vols = section(nomap, "PART")["volumes"];
  for (const auto& v : nomap_vols)
    for (const auto& e : v["evidence"]) EXPECT_NE(e[1], "partition table");
}

TEST(ScanDisks, RangeStoppedAtItsBudgetResumesMidVolume) {
  // From the FAT32 volume's start for 8 MiB, with a budget that its
  // directory hits exceed: the pass stops inside the volume.
  const std::string img = fixture("scan", "gpt.img");
  json file = scan_and_read(img, "--start 1049088 --length 8388608 --memory-budget 1", tmp_file("range.scn"));
  json head = section(file, "SCAN");
  EXPECT_EQ(head["start"], 1049088);
  uint64_t scanned = head["bytes_scanned"];
  EXPECT_GT(scanned, 0u);
  EXPECT_LT(scanned, 8388608u);
  EXPECT_EQ(section(file, "BMAP")["chunks"].get<uint64_t>() * 1048576, scanned);
  json rsum = section(file, "RSUM");
  ASSERT_FALSE(rsum.is_null());
  EXPECT_EQ(rsum["end"], 1049088 + 8388608);
  EXPECT_EQ(rsum["chunk_size"], 1048576);
  EXPECT_EQ(rsum["host_flag"], 0);
  json vols = section(file, "PART")["volumes"];
  ASSERT_FALSE(vols.empty());
  EXPECT_EQ(vols[0]["start"], 1049088);
}

}  // namespace
