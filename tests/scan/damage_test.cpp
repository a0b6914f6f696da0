// Disks made and filled by real tools, then damaged with dd as a user's
// mistakes damage them, scanned as a person does it: `quorlin-probe scan`,
// then `ls -r --found` and `cat --found` of every found volume, compared
// with the files the tools were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/fixture.hpp"
#include "tests/support/tsk.hpp"

namespace {

using nlohmann::json;
using quorlin::tests::bin_dir;
using quorlin::tests::fixture_dir;
using quorlin::tests::run_command;
using quorlin::tests::slurp_file;
using quorlin::tests::temp_path;

std::string q(const std::string& s) { return quorlin::tests::sh_quote(s); }
std::string probe() { return q(bin_dir() + "/quorlin-probe"); }

json run_json(const std::string& cmd) {
  int st = 0;
  std::string out = run_command(cmd + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << cmd << "\n" << out.substr(0, 2000);
  return json::parse(out, nullptr, false);
}

// The found volumes of a scan of `img`, as scan-dump reads the result file.
json scan_volumes(const std::string& img, const std::string& out) {
  run_json(probe() + " scan " + q(img) + " --quiet -o " + q(out));
  json file = run_json(probe() + " scan-dump " + q(out));
  for (const auto& s : file["sections"])
    if (s["tag"] == "PART") return s["body"]["volumes"];
  return json::array();
}

// Kinds as the scan-result file numbers them.
const std::map<std::string, int> kKinds = {{"FAT32", 2}, {"exFAT", 3}, {"NTFS", 4},  {"Ext2", 6}, {"Ext4", 8},
                                           {"HFS", 9},    {"HFS+", 10}, {"UFS1", 12}, {"ISO9660", 15}};

// Every file and folder of `tree` lists with its path in the found volume
// `n` of the scan file, and every file reads back byte for byte.
void expect_tree(const std::string& img, const std::string& scan, size_t n, const std::string& tree) {
  const std::string found = " --found " + q(scan + ":" + std::to_string(n)) + " ";
  json listed = run_json(probe() + " ls -r" + found + q(img));
  ASSERT_TRUE(listed.is_array());
  std::map<std::string, json> by_path;
  for (const auto& e : listed)
    if (!e["deleted"].get<bool>()) by_path[e["path"].get<std::string>()] = e;
  size_t files = 0;
  for (const auto& it : std::filesystem::recursive_directory_iterator(tree)) {
    const std::string rel = std::filesystem::relative(it.path(), tree).string();
    SCOPED_TRACE(rel);
    auto e = by_path.find(rel);
    ASSERT_NE(e, by_path.end());
    EXPECT_EQ(e->second["is_dir"].get<bool>(), it.is_directory());
    if (it.is_directory()) continue;
    ++files;
    const std::string want = slurp_file(it.path().string());
    EXPECT_EQ(e->second["size"].get<uint64_t>(), want.size());
    int st = 0;
    std::string got = run_command(
        probe() + " cat" + found + q(img) + " " + std::to_string(e->second["id"].get<uint64_t>()) + " 2>/dev/null",
        &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == want) << "contents differ";
  }
  EXPECT_GT(files, 10u);
}

json layout(const std::string& dir, const std::string& file) {
  std::ifstream in(dir + "/" + file);
  return json::parse(in);
}

// The volumes the tools made are found at their starts with their sizes and
// kinds, nothing else is found, and each one's files read back exactly.
void expect_volumes(const std::string& fixture, const std::string& img, const std::string& volumes) {
  const std::string dir = fixture_dir(fixture);
  const std::string scan = temp_path(fixture + "." + img + ".q");
  json found = scan_volumes(dir + "/" + img, scan);
  json want = layout(dir, volumes);
  EXPECT_EQ(found.size(), want.size()) << found.dump();
  for (const auto& v : want) {
    SCOPED_TRACE(v["name"].get<std::string>());
    size_t n = 0;
    while (n < found.size() && found[n]["start"] != v["start"]) ++n;
    ASSERT_LT(n, found.size()) << found.dump();
    // A volume whose own record of its size is gone reaches at least as
    // far as its data and no further than it did.
    if (v.contains("min_size")) {
      EXPECT_GE(found[n]["size"].get<uint64_t>(), v["min_size"].get<uint64_t>());
      EXPECT_LE(found[n]["size"].get<uint64_t>(), v["size"].get<uint64_t>());
    } else {
      EXPECT_EQ(found[n]["size"], v["size"]);
    }
    EXPECT_EQ(found[n]["kind"], kKinds.at(v["kind"]));
    if (v.contains("label")) {
      EXPECT_EQ(found[n]["label"], v["label"]);
    }
    // Rows that tell one volume from another (serial number, UUID).
    if (v.contains("rows"))
      for (const auto& [label, value] : v["rows"].items()) {
        json seen;
        for (const auto& group : found[n]["props"])
          for (const auto& row : group["rows"])
            if (row[0] == label && seen.is_null()) seen = row[1];
        EXPECT_EQ(seen, value) << label;
      }
    expect_tree(dir + "/" + img, scan, n, dir + "/" + v["tree"].get<std::string>());
  }
}

// The ext4 journal holds copies of the primary superblock; they are that
// volume's, not volumes of their own, whether they come before the first
// backup left or after it; with no backup at all, they place the volume
// through the journal that holds them; and the volume is read through a
// group's backup and the descriptors after it, not through a journal's
// copy, when its own descriptors are gone. A UFS1 superblock 8 KiB into its
// volume is not also the superblock of a volume 64 KiB before it. A disc
// whose first primary descriptor is gone is placed by its session's copy.
// A FAT32 volume found from its folders begins where its reserved sectors
// do (its information sectors survive the boot sectors), not at its table.
// An exFAT volume whose boot region and backup are gone begins 1 MiB before
// the allocation table mkfs.exfat put 1 MiB in, not at its cluster heap; a
// classic HFS volume ends with its alternate master directory block and
// the sector after it, and with its first MiB gone that block places it.
// An ext4 volume of one block group (1 or 4 KiB blocks), and an ext2 one
// (found as ext2), whose only superblock is zeroed is placed by its root
// folder block, its group descriptor and its root inode
// (a stray copy of that block elsewhere places nothing); a Rock Ridge disc
// whose primary descriptor is zeroed, with only the terminator left, by its
// root directory, whose "." and ".." name its own block; a Joliet disc by
// its supplementary descriptor.
// A FAT32 and an ext4 volume whose start is a copy of their twin's (same
// size, the volume before them), and a larger FAT32 volume whose start is a
// copy of the same smaller one, are found through their own backups at
// their own start, with their own size and label, and the twin once.
// Volumes grown and shrunk by resize2fs and ntfsresize are found once, with
// the size the tool gave them: the backup boot sector an NTFS resize leaves
// at the old end shares the primary's serial and is the same volume.
// Partitions deleted and new volumes of other families made over them: the
// new ones are found, and the old NTFS backup boot sector left past the end
// of the ext4 volume that replaced it is no volume of its own.
// Volumes moved 4 MiB further by sfdisk --move-data are found at their new
// starts, and the heads left at their old places, whose later clusters are
// the moved copies' data, are no volumes.
struct Disk {
  const char* fixture;
  const char* image;
  const char* volumes = "layout.json";  // the volumes the tools made
};

class ScanDamage : public ::testing::TestWithParam<Disk> {};

TEST_P(ScanDamage, EveryVolumeOnceAtItsStartWithEveryFile) {
  expect_volumes(GetParam().fixture, GetParam().image, GetParam().volumes);
}

INSTANTIATE_TEST_SUITE_P(Disks, ScanDamage,
                         ::testing::Values(Disk{"damage", "gpt.orig"}, Disk{"damage", "gpt_damaged.img"},
                                           Disk{"damage", "gpt_backups.img"}, Disk{"damage", "gpt_tables.img"},
                                           Disk{"damage_journal", "alone.orig"},
                                           Disk{"damage_journal", "alone_damaged.img"},
                                           Disk{"damage_copies", "mbr.orig"}, Disk{"damage_copies", "mbr_damaged.img"},
                                           Disk{"damage_exfat_hfs", "exhfs.orig", "disk.json"},
                                           Disk{"damage_exfat_hfs", "exhfs_boots.img", "disk.json"},
                                           Disk{"damage_exfat_hfs", "exhfs_heads.img", "disk.json"},
                                           Disk{"damage_twins", "twins.orig"},
                                           Disk{"damage_twins", "twins_damaged.img"},
                                           Disk{"damage_hybrid", "hybrid.orig"},
                                           Disk{"damage_roots", "roots.orig"},
                                           Disk{"damage_roots", "roots_damaged.img", "damaged.json"},
                                           Disk{"damage_roots", "ext4k_damaged.img", "ext4k.json"},
                                           Disk{"damage_resized", "resized.img"},
                                           Disk{"damage_replaced", "replaced.img"},
                                           Disk{"damage_moved", "moved.img"}),
                         [](const auto& info) {
                           std::string n = info.param.image;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace

// A FAT16 volume whose boot sector is gone and whose files take a single
// sector of each table copy: the two copies of its table, each
// starting at entry 0, place it as FAT16 at its first table (nothing before
// the table says where its reserved sectors begin) and size it to its end,
// where its folders alone gave a FAT12 volume a hundredth of its size that
// began at its root folder.
TEST(ScanDamageFat16, TablesOfFewClustersPlaceAndSizeTheVolume) {
  const std::string dir = fixture_dir("damage_copies");
  std::ifstream in(dir + "/fat16.json");
  const json want = json::parse(in);
  const std::string img = dir + "/fat16_damaged.img", scan = temp_path("fat16.q");
  json found = scan_volumes(img, scan);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  const uint64_t start = want["start"], size = want["size"], at = found[0]["start"], length = found[0]["size"];
  std::string bits;
  for (const auto& group : found[0]["props"])
    for (const auto& row : group["rows"])
      if (row[0] == "FAT Bits (12,16,32)") bits = row[1];
  EXPECT_EQ(bits, "16");
  EXPECT_GE(at, start);
  EXPECT_LE(at, start + 64 * 512) << "the reserved sectors are few";
  EXPECT_GE(at + length, start + size);
  EXPECT_LE(at + length, start + size + (1u << 20));
  expect_tree(img, scan, 0, dir + "/" + want["tree"].get<std::string>());
}

// A partition image (the volume from the file's first byte) whose NTFS
// boot sector is gone: the backup in its last sector places the volume at
// byte 0 with its size, and every file reads back. The backup's volume
// then begins exactly at the drive's start, which was taken for no place
// at all, and the image gave no volume.
TEST(ScanDamagePartitionImage, AnNtfsVolumeAtTheFileStartIsPlacedByItsBackup) {
  const std::string dir = fixture_dir("damage_moved");
  const json want = layout(dir, "layout.json")[2];
  ASSERT_EQ(want["kind"], "NTFS");
  const uint64_t start = want["start"], size = want["size"];
  const std::string img = temp_path("ntfs_volume.img"), scan = temp_path("ntfs_volume.q");
  int st = 0;
  std::string out = run_command("dd if=" + q(dir + "/moved.img") + " of=" + q(img) + " bs=512 skip=" +
                                    std::to_string(start / 512) + " count=" + std::to_string(size / 512) +
                                    " status=none && dd if=/dev/zero of=" + q(img) +
                                    " bs=512 count=1 conv=notrunc status=none 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << out;
  json found = scan_volumes(img, scan);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["kind"], kKinds.at("NTFS"));
  EXPECT_EQ(found[0]["start"], 0);
  EXPECT_EQ(found[0]["size"], size);
  expect_tree(img, scan, 0, dir + "/" + want["tree"].get<std::string>());
}

// A disc with an HFS+ volume beside it whose first MiB is zeroed keeps only
// the HFS+ alternate header near the volume's end, the catalog gone with
// the rest: the volume is placed at its own start with its size, not at a
// start 1 KiB before the alternate header (a volume running past the
// disc's end), and opening it says the catalog is unreadable.
TEST(ScanDamageHybrid, AnAlternateHeaderAlonePlacesTheVolumeItEnds) {
  const std::string dir = fixture_dir("damage_hybrid");
  const std::string img = dir + "/hybrid_zero.img", scan = temp_path("hybrid_zero.q");
  const json want = layout(dir, "layout.json")[1];
  ASSERT_EQ(want["kind"], "HFS+");
  json found = scan_volumes(img, scan);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["kind"], kKinds.at("HFS+"));
  EXPECT_EQ(found[0]["start"], want["start"]);
  EXPECT_EQ(found[0]["size"], want["size"]);
  int st = 0;
  std::string out = run_command(probe() + " ls --found " + q(scan + ":0") + " " + q(img) + " 2>/dev/null", &st);
  EXPECT_NE(st, 0) << out.substr(0, 2000);
  EXPECT_NE(out.find("catalog"), std::string::npos) << out.substr(0, 2000);
}

// The ext volume found by its root folder alone reads every live file as
// The Sleuth Kit reads it from the undamaged volume, and the carved
// pictures and PDF of every volume on the damaged disk take the names and
// folders of the files that start where they were carved (debugfs and
// xorriso say where that is), with their volume's start.
TEST(ScanDamageRoots, FilesReadAsThePeerReadsThemAndCarvedFilesTakeTheirNames) {
  const std::string dir = fixture_dir("damage_roots");
  const std::string img = dir + "/roots_damaged.img", scan = temp_path("roots_carved.q");
  run_json(probe() + " scan " + q(img) + " --carve --quiet -o " + q(scan));
  json file = run_json(probe() + " scan-dump " + q(scan));
  json volumes, raws, names;
  for (const auto& s : file["sections"]) {
    if (s["tag"] == "PART") volumes = s["body"]["volumes"];
    if (s["tag"] == "RAWF") raws = s["body"]["files"];
    if (s["tag"] == "RAWN") names = s["body"]["names"];
  }
  const json want = layout(dir, "damaged.json");
  ASSERT_EQ(volumes.size(), want.size()) << volumes.dump();

  // The ext volume's files against The Sleuth Kit's reading of the original.
  size_t ext = 0;
  while (ext < volumes.size() && volumes[ext]["kind"] != kKinds.at("Ext4")) ++ext;
  ASSERT_LT(ext, volumes.size());
  const std::string found = " --found " + q(scan + ":" + std::to_string(ext)) + " ";
  json listed = run_json(probe() + " ls -r" + found + q(img));
  ASSERT_TRUE(listed.is_array());
  std::map<std::string, uint64_t> ids;
  for (const auto& e : listed)
    if (!e["deleted"].get<bool>() && !e["is_dir"].get<bool>()) ids[e["path"].get<std::string>()] = e["id"];
  size_t compared = 0;
  for (const auto& row : quorlin::tests::tsk::fls_p(dir + "/ext.orig")) {
    if (row.deleted || row.dir() || row.path.starts_with("$")) continue;
    auto bytes = quorlin::tests::tsk::icat(dir + "/ext.orig", row.addr);
    if (!bytes) continue;  // the peer could not read it: nothing to compare
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(ids.count(row.path));
    int st = 0;
    std::string got =
        run_command(probe() + " cat" + found + q(img) + " " + std::to_string(ids[row.path]) + " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(got == *bytes) << "contents differ";
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "The Sleuth Kit lists no file of the ext volume";
  EXPECT_GT(compared, 10u);

  // Carved files at the true starts of the pictures and the PDF.
  std::map<uint64_t, size_t> raw_at;
  for (size_t i = 0; i < raws.size(); ++i) raw_at[raws[i]["offset"].get<uint64_t>()] = i;
  std::map<size_t, json> name_of;
  for (const auto& n : names) name_of[n["index"].get<size_t>()] = n;
  const json places = layout(dir, "places.json");
  size_t checked = 0;
  for (const auto& [key, at] : places.items()) {
    if (key == "end") continue;
    SCOPED_TRACE(key);
    const std::string volume = key.substr(0, key.find('/')), path = key.substr(key.find('/') + 1);
    const std::string folder = path.substr(0, path.rfind('/')), base = path.substr(path.rfind('/') + 1);
    auto raw = raw_at.find(at.get<uint64_t>());
    ASSERT_NE(raw, raw_at.end()) << "nothing carved at " << at;
    auto n = name_of.find(raw->second);
    ASSERT_NE(n, name_of.end()) << "the carved file is not named";
    EXPECT_EQ(n->second["file_name"], base);
    EXPECT_EQ(n->second["folder"], folder);
    for (const auto& v : want)
      if (v["name"] == volume) {
        EXPECT_EQ(n->second["volume_start"], v["start"]);
      }
    ++checked;
  }
  EXPECT_EQ(checked, 9u);
}

// An ext volume whose root inode is zeroed (its inode table block) keeps
// its superblock, folders and other inodes: `ls -r --found` says the root
// folder is gone and lists the files that can still be reached, its lost
// files, with exit status 0; every file of the tree is among them with its
// bytes, and those below a folder keep the names and folders under it.
TEST(ScanDamageRoots, AVolumeWithoutItsRootListsTheFilesItStillReaches) {
  const std::string dir = fixture_dir("damage_roots");
  const std::string img = dir + "/rootless.img", scan = temp_path("rootless.q");
  json volumes = scan_volumes(img, scan);
  ASSERT_EQ(volumes.size(), 1u) << volumes.dump();
  EXPECT_EQ(volumes[0]["start"], 1 << 20);
  const std::string found = " --found " + q(scan + ":0") + " ";
  int st = 0;
  const std::string out = run_command(probe() + " ls -r" + found + q(img) + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << out.substr(0, 2000);
  json listed = json::parse(out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << out.substr(0, 2000);
  std::string error;
  std::vector<json> files;
  for (const auto& e : listed) {
    if (e.contains("error")) {
      if (e["path"] == "") error = e["error"];
      continue;
    }
    if (!e["is_dir"].get<bool>() && !e["deleted"].get<bool>()) files.push_back(e);
  }
  EXPECT_NE(error.find("root folder"), std::string::npos) << error;
  auto read = [&](uint64_t id) {
    return run_command(probe() + " cat" + found + q(img) + " " + std::to_string(id) + " 2>/dev/null", &st);
  };
  size_t checked = 0;
  const std::string tree = dir + "/tree/ext";
  for (const auto& it : std::filesystem::recursive_directory_iterator(tree)) {
    if (it.is_directory()) continue;
    const std::string rel = std::filesystem::relative(it.path(), tree).string();
    SCOPED_TRACE(rel);
    const std::string want = slurp_file(it.path().string());
    const size_t slash = rel.find('/');
    bool seen = false;
    for (const auto& e : files) {
      const std::string path = e["path"];
      if (e["size"].get<uint64_t>() != want.size()) continue;
      // Below a folder the name and the folders under it stay: the path
      // ends as the file's does after its top folder.
      if (slash != std::string::npos && !path.ends_with("/" + rel.substr(slash + 1))) continue;
      if (read(e["id"].get<uint64_t>()) == want) {
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen) << "no lost file holds it";
    ++checked;
  }
  EXPECT_GT(checked, 10u);
}
