// Lost volumes on disks damaged the ways users damage them (tests/fixtures/
// lost.sh): the scan finds each again from its records at its place and
// cluster size, and the found volume lists and reads what the undamaged
// original holds, checked against our reader and The Sleuth Kit on the
// original.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/scan/byfiles.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::scan {
namespace {

using nlohmann::json;

json layout() {
  std::ifstream f(tests::fixture("lost", "layout.json"));
  return json::parse(f);
}

io::Device open_image(const std::string& path) {
  auto f = io::FileIo::open(path);
  EXPECT_TRUE(f) << path;
  return f ? io::Device(*f) : nullptr;
}

ScanResult scan_of(const io::Device& dev) {
  ScanOptions o;
  o.length = UINT64_MAX;
  return scan(dev, o, std::make_shared<std::atomic<bool>>(false), [](const ScanEvent&) {});
}

const std::map<std::string, FsKind> kKinds = {
    {"FAT16", FsKind::Fat16}, {"FAT32", FsKind::Fat32}, {"exFAT", FsKind::ExFat}, {"NTFS", FsKind::Ntfs}};

std::optional<uint64_t> row(const FoundPartition& v, const std::string& label) {
  return byfiles::prop_number(v.recognized.props, label);
}

// The found volume of the wanted kind and cluster size, none found from its
// own boot sector.
const FoundPartition* lost_volume(const ScanResult& r, FsKind kind, uint32_t cluster) {
  for (const auto& v : r.volumes)
    if (v.recognized.kind == kind && v.recognized.block_size == cluster &&
        std::none_of(v.evidence.begin(), v.evidence.end(), [](const Evidence& e) { return e.second == kBootSector; }))
      return &v;
  return nullptr;
}

struct Tree {
  std::map<std::string, std::pair<bool, uint64_t>> entries;  // path -> (folder, size), live entries only
  std::map<std::string, std::vector<uint8_t>> data;
};

Tree tree_of(io::Device dev) {
  Tree t;
  auto fs = fs::open(std::move(dev));
  EXPECT_TRUE(fs) << (fs ? "" : fs.error().message);
  if (!fs) return t;
  for (const auto& l : tests::walk_tree(**fs)) {
    if (l.entry.deleted || l.entry.name == "." || l.entry.name == "..") continue;
    t.entries[l.path] = {l.entry.is_dir, l.entry.is_dir ? 0 : l.entry.size};
    if (!l.entry.is_dir)
      if (auto d = tests::read_all(**fs, l.entry)) t.data[l.path] = std::move(*d);
  }
  return t;
}

class LostDisk : public ::testing::TestWithParam<const char*> {};

TEST_P(LostDisk, ComesBackAtItsPlaceAndReadsAsTheOriginal) {
  const std::string name = GetParam();
  json want = layout()[name];
  const uint64_t start = want["start"];
  const uint32_t cluster = want["cluster"];
  const FsKind kind = kKinds.at(want["kind"]);
  auto damaged = open_image(tests::fixture("lost", name + ".img"));
  auto orig = open_image(tests::fixture("lost", name + ".orig"));
  ASSERT_TRUE(damaged && orig);
  // The damage hides the volume from its readers.
  auto plain = io::SliceIo::make(damaged, start, damaged->size() - start, name);
  auto seen = fs::recognize(*plain);
  EXPECT_TRUE(!seen || seen->kind != kind || seen->block_size != cluster) << name;

  ScanResult r = scan_of(damaged);
  const FoundPartition* v = lost_volume(r, kind, cluster);
  ASSERT_TRUE(v) << name << ": no lost volume of cluster size " << cluster;
  if (kind == FsKind::Ntfs) {
    EXPECT_EQ(v->start, start);
    EXPECT_EQ(row(*v, "MFT Position"), uint64_t(want["mft"]) - start);
  } else {
    // The boot sector and the reserved sectors before the tables are gone:
    // the volume is placed by its tables and cluster 2.
    EXPECT_EQ(v->start + row(*v, "First Cluster Offset").value_or(0), uint64_t(want["cluster2"]));
    EXPECT_GE(v->start, start);
  }

  Tree got = tree_of(byfiles::volume_io(damaged, *v));
  Tree was = tree_of(io::SliceIo::make(orig, start, orig->size() - start, name));
  ASSERT_GT(was.entries.size(), 3u);
  EXPECT_EQ(got.entries, was.entries) << name;
  for (const auto& [path, bytes] : was.data) {
    if (path == "$Boot") continue;  // the boot sector that was zeroed
    auto it = got.data.find(path);
    ASSERT_NE(it, got.data.end()) << path;
    if (name == "fat32_reformat" && bytes.size() > cluster) {
      // The new volume's tables overwrote the old ones: a file's first
      // cluster, which its folder entry names, is still where it was.
      ASSERT_GE(it->second.size(), cluster) << path;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + cluster, it->second.begin())) << path << " differs";
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << name << ": " << path << " differs";
  }
  if (kind != FsKind::Ntfs) {
    // The Sleuth Kit on the undamaged original lists the same live files.
    std::set<std::string> tsk;
    for (const auto& row : tests::tsk::fls_p(tests::fixture("lost", name + ".orig"), "-o " + std::to_string(start / 512)))
      if (!row.deleted && !row.path.starts_with("$") && !row.path.ends_with("(Volume Label Entry)")) tsk.insert(row.path);
    std::set<std::string> ours;
    for (const auto& [path, e] : got.entries) ours.insert(path);
    EXPECT_EQ(ours, tsk) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, LostDisk, ::testing::Values("fat32_boot", "fat32_reformat", "fat16_boot", "ntfs_boot", "exfat_spaced"));

TEST(LostDisks, AQuickFormatOverTheOldVolumeGivesWayToIt) {
  json want = layout()["fat32_reformat"];
  auto damaged = open_image(tests::fixture("lost", "fat32_reformat.img"));
  ASSERT_TRUE(damaged);
  ScanResult r = scan_of(damaged);
  // The new, empty volume's boot sector is seen, but its one empty root
  // folder does not hold up against the old volume's folders over it.
  for (const auto& v : r.volumes)
    EXPECT_FALSE(v.recognized.block_size == 8192 && v.start == uint64_t(want["start"])) << "the empty shell is kept";
  EXPECT_TRUE(lost_volume(r, FsKind::Fat32, 4096));
}

TEST(LostDisks, AVolumeWithItsFirstMegabytesZeroedKeepsItsFoldersAndFiles) {
  json want = layout()["fat32_head"];
  auto damaged = open_image(tests::fixture("lost", "fat32_head.img"));
  ASSERT_TRUE(damaged);
  ScanResult r = scan_of(damaged);
  const FoundPartition* v = nullptr;
  for (const auto& x : r.volumes)
    if (x.recognized.block_size == 4096 && row(x, "First Cluster Offset")) v = &x;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->start + *row(*v, "First Cluster Offset"), uint64_t(want["cluster2"]));
  // The root folder is gone; the folders after the overwritten area come
  // back as lost folders of the volume, their files readable.
  auto fs = fs::open(byfiles::volume_io(damaged, *v));
  ASSERT_TRUE(fs);
  std::set<std::string> names;
  for (const auto& l : tests::walk_tree(**fs, {.deleted = true, .lost = true})) names.insert(l.entry.name);
  for (const char* n : {"leaf.txt", "notes.bin", "report.txt", "f77.dat"}) EXPECT_TRUE(names.count(n)) << n;
}

TEST(LostDisks, TheProbeListsAFoundVolumeFromTheScanFile) {
  const std::string img = tests::fixture("lost", "fat16_boot.img");
  const std::string out = tests::temp_path("fat16.scan");
  const std::string probe = tests::bin_dir() + "/quorlin-probe";
  int st = 0;
  tests::run_command(probe + " scan " + tests::sh_quote(img) + " --quiet -o " + tests::sh_quote(out), &st);
  ASSERT_EQ(st, 0);
  json dump = json::parse(tests::run_command(probe + " scan-dump " + tests::sh_quote(out)));
  size_t n = 0, at = SIZE_MAX;
  for (const auto& s : dump["sections"])
    if (s["tag"] == "PART")
      for (const auto& v : s["body"]["volumes"]) {
        if (v["kind"] == 1 && v["block_size"] == 2048) at = n;
        ++n;
      }
  ASSERT_NE(at, SIZE_MAX);
  json ls = json::parse(tests::run_command(probe + " ls " + tests::sh_quote(img) + " -r --found " +
                                           tests::sh_quote(out + ":" + std::to_string(at))));
  std::set<std::string> paths;
  for (const auto& e : ls) paths.insert(e["path"].get<std::string>());
  EXPECT_TRUE(paths.count("deep/x/y/leaf.txt"));
  EXPECT_TRUE(paths.count("many/f120.dat"));
  std::string cat = tests::run_command(probe + " cat " + tests::sh_quote(img) + " docs/old/notes.bin --found " +
                                       tests::sh_quote(out + ":" + std::to_string(at)));
  EXPECT_EQ(cat.size(), 20000u);
}

// The path of a stray entry through its parents, and whether a made-up
// folder is on it.
std::string stray_path(const stray::StrayGroup& g, const stray::StrayEntry& e) {
  std::string path = e.name;
  uint32_t p = e.parent;
  for (int depth = 0; p != 0 && p <= g.entries.size() && depth < 256; ++depth) {
    path = g.entries[p - 1].name + "/" + path;
    p = g.entries[p - 1].parent;
  }
  return path;
}

std::set<std::string> live_paths(const std::string& image, uint64_t start) {
  auto dev = open_image(image);
  std::set<std::string> out;
  for (const auto& [path, e] : tree_of(io::SliceIo::make(dev, start, dev->size() - start, "orig")).entries)
    if (!path.starts_with("$")) out.insert(path);
  return out;
}

TEST(LostDisks, StrayMetadataBecomesTheOriginalFolderTrees) {
  auto dev = open_image(tests::fixture("lost", "stray.img"));
  ASSERT_TRUE(dev);
  ScanResult r = scan_of(dev);
  EXPECT_TRUE(r.volumes.empty());
  const stray::StrayGroup *ntfs = nullptr, *fat = nullptr;
  for (const auto& g : r.stray_groups) {
    if (g.kind == 0 && (!ntfs || g.entries.size() > ntfs->entries.size())) ntfs = &g;
    if (g.kind == 1 && (!fat || g.entries.size() > fat->entries.size())) fat = &g;
  }
  ASSERT_TRUE(ntfs && fat);
  // Records below 16 are the volume's own files and are not kept.
  EXPECT_GE(ntfs->position, (7u * 2048 + 3) * 512 + 16 * 1024);
  EXPECT_LT(ntfs->position, (7u * 2048 + 3) * 512 + 512 * 1024);
  EXPECT_EQ(ntfs->record_size, 1024u);
  json want = layout();
  std::set<std::string> got;
  std::map<uint64_t, std::string> by_id;
  for (const auto& e : ntfs->entries) {
    got.insert(stray_path(*ntfs, e));
    by_id[e.id] = stray_path(*ntfs, e);
  }
  // Every file of the original is there by one of its names (a record with
  // hard links keeps one), except manystreams.txt, whose name lies in an
  // extension record: only base records are kept.
  // The names The Sleuth Kit lists on the undamaged volume.
  const uint64_t nstart = want["ntfs_boot"]["start"];
  std::map<uint64_t, std::set<std::string>> names;
  for (const auto& row : tests::tsk::fls_p(tests::fixture("lost", "ntfs_boot.orig"), "-o " + std::to_string(nstart / 512)))
    if (!row.deleted && !row.path.starts_with("$") && row.inode >= 16) names[row.inode].insert(row.path);
  ASSERT_GT(names.size(), 100u);
  for (const auto& [id, paths] : names) {
    if (paths.count("manystreams.txt")) continue;
    ASSERT_TRUE(by_id.count(id)) << "NTFS record " << id << " " << *paths.begin();
    EXPECT_TRUE(paths.count(by_id[id])) << "NTFS " << by_id[id];
  }
  // Records whose folder is a system folder (record 11, $Extend) are kept
  // under a made-up folder in "Lost folders".
  EXPECT_TRUE(got.count("Lost folders/Folder (MFT record 11)"));
  // The FAT folders: docs and its subfolder old, whose own root entry is
  // gone, under a folder named by its cluster at the top; deep/x/y, whose
  // parent is gone too, under "Lost folders".
  got.clear();
  for (const auto& g : r.stray_groups)
    if (g.kind == 1)
      for (const auto& e : g.entries) got.insert(stray_path(g, e));
  const std::string docs = "Folder (cluster " + std::to_string(int(want["stray"]["docs"])) + ")";
  const std::string y = "Lost folders/Folder (cluster " + std::to_string(int(want["stray"]["deep/x/y"])) + ")";
  for (const auto& p : {docs + "/report.txt", docs + "/old", docs + "/old/notes.bin", y + "/leaf.txt"})
    EXPECT_TRUE(got.count(p)) << "FAT " << p;
  EXPECT_EQ(fat->position, (30u * 2048 + 5) * 512);
  EXPECT_EQ(fat->count, 2u);
  for (const auto& g : r.stray_groups)
    if (g.kind == 1 && &g != fat) {
      EXPECT_EQ(g.count, 1u);
      EXPECT_EQ(g.position, (37u * 2048 + 1) * 512);
    }
}

}  // namespace
}  // namespace quorlin::scan
