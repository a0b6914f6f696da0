// Lost volumes on disks damaged the ways users damage them (tests/fixtures/
// lost.sh): the scan finds each again from its records at its place and
// cluster size, and the found volume lists and reads what the undamaged
// original holds, checked against our reader and The Sleuth Kit on the
// original.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/rawnames.hpp"
#include "quorlin/scan/record_scans.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/names.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::scan {
namespace {

using nlohmann::json;

json layout(const std::string& fixture = "lost") {
  std::ifstream f(tests::fixture(fixture, "layout.json"));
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

// The found volume of the kind at the start, if any (the last one so found).
const FoundPartition* found_at(const ScanResult& r, FsKind kind, uint64_t start) {
  const FoundPartition* v = nullptr;
  for (const auto& x : r.volumes)
    if (x.recognized.kind == kind && x.start == start) v = &x;
  return v;
}

const std::map<std::string, FsKind> kKinds = {
    {"FAT12", FsKind::Fat12}, {"FAT16", FsKind::Fat16}, {"FAT32", FsKind::Fat32}, {"exFAT", FsKind::ExFat},
    {"NTFS", FsKind::Ntfs},   {"HFS", FsKind::Hfs}};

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
  std::map<std::string, uint64_t> at;  // path -> drive position of a file's first byte
};

// `start` and `shift` turn the device's positions into drive positions.
Tree tree_of(io::Device dev, uint64_t start = 0, int64_t shift = 0) {
  Tree t;
  auto fs = fs::open(std::move(dev));
  EXPECT_TRUE(fs) << (fs ? "" : fs.error().message);
  if (!fs) return t;
  for (const auto& l : tests::walk_tree(**fs)) {
    if (l.entry.deleted || l.entry.name == "." || l.entry.name == "..") continue;
    t.entries[l.path] = {l.entry.is_dir, l.entry.is_dir ? 0 : l.entry.size};
    if (!l.entry.is_dir && !l.entry.runs.empty())
      if (auto at = byfiles::drive_position(start, shift, l.entry.runs.front().offset)) t.at[l.path] = *at;
    if (!l.entry.is_dir)
      if (auto d = tests::read_all(**fs, l.entry)) t.data[l.path] = std::move(*d);
  }
  return t;
}

class LostDisk : public ::testing::TestWithParam<const char*> {};

// A case is a disk of the lost fixture, or FIXTURE/DISK of another; a case
// whose layout names an "image" (and an "orig") reads that damaged disk
// (and that undamaged one) instead of DISK.img (and DISK.orig).
TEST_P(LostDisk, ComesBackAtItsPlaceAndReadsAsTheOriginal) {
  const std::string param = GetParam();
  const size_t slash = param.find('/');
  const std::string fixture = slash == std::string::npos ? "lost" : param.substr(0, slash);
  const std::string name = slash == std::string::npos ? param : param.substr(slash + 1);
  json want = layout(fixture)[name];
  const uint64_t start = want["start"];
  const uint32_t cluster = want["cluster"];
  const FsKind kind = kKinds.at(want["kind"]);
  const std::string orig_path = tests::fixture(fixture, want.value("orig", name + ".orig"));
  auto damaged = open_image(tests::fixture(fixture, want.value("image", name) + ".img"));
  auto orig = open_image(orig_path);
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
  } else if (kind == FsKind::Hfs) {
    // Placed by the alternate master directory block, which also ends it.
    EXPECT_EQ(v->start, start);
    EXPECT_EQ(v->size, uint64_t(want["size"]));
  } else if (kind == FsKind::ExFat) {
    // mkfs.exfat put the table 1 MiB into the volume: the table found
    // before the heap places the volume's start.
    EXPECT_EQ(v->start, start);
    EXPECT_EQ(v->start + row(*v, "First Cluster Offset").value_or(0), uint64_t(want["cluster2"]));
  } else {
    // The boot sector and the reserved sectors before the tables are gone:
    // the volume is placed by its tables and cluster 2.
    EXPECT_EQ(v->start + row(*v, "First Cluster Offset").value_or(0), uint64_t(want["cluster2"]));
    EXPECT_GE(v->start, start);
  }
  if (want.contains("size")) {
    // The volume reaches as far as the original: its allocation bitmap
    // counts its clusters, where its found records end early. Where only
    // the table's length tells the clusters, it reaches what the table can
    // describe, no further.
    const uint64_t end = start + uint64_t(want["size"]);
    EXPECT_GE(v->start + v->size + cluster, end) << name;
    if (want.contains("reach"))
      EXPECT_EQ(v->start + v->size, std::min(start + uint64_t(want["reach"]), damaged->size())) << name;
    else EXPECT_LE(v->start + v->size, end + 64 * uint64_t(cluster)) << name;
  }
  if (fixture == "lost_tables" || fixture == "lost_roots") {
    // The folders of a volume its tables place make no second volume over it.
    for (const auto& x : r.volumes)
      EXPECT_TRUE(&x == v || x.start >= v->start + v->size || v->start >= x.start + x.size)
          << name << ": another volume at " << x.start;
  }

  auto view = byfiles::volume_view(damaged, *v);
  Tree got = tree_of(view.device, v->start, view.shift);
  Tree was = tree_of(io::SliceIo::make(orig, start, orig->size() - start, name), start);
  ASSERT_GT(was.entries.size(), 3u);
  EXPECT_EQ(got.entries, was.entries) << name;
  // Every file's data lies where it lay on the original drive.
  std::erase_if(was.at, [](const auto& p) { return p.first == "$Boot"; });
  std::erase_if(got.at, [&](const auto& p) { return !was.at.count(p.first); });
  EXPECT_EQ(got.at, was.at) << name;
  {
    // A carved file where a live file starts takes that file's name, folder
    // and the volume's stored start.
    std::vector<RawFile> carved;
    for (const auto& [path, at] : was.at)
      if (!path.starts_with("$")) carved.push_back({"f.bin", {}, std::nullopt, at, was.entries[path].second, 0, 0});
    EXPECT_FALSE(carved.empty()) << name;
    auto named = rawnames::name_raw_files(damaged, {*v}, carved, {}, std::make_shared<std::atomic<bool>>(false),
                                          [](const ScanEvent&) {});
    std::map<uint64_t, std::string> by_at;
    for (const auto& [off, o] : named) {
      by_at[off] = o.folder.empty() ? o.file_name : o.folder + "/" + o.file_name;
      EXPECT_EQ(o.volume_start, v->start);
    }
    for (const auto& f : carved) {
      auto it = std::find_if(was.at.begin(), was.at.end(), [&](const auto& p) { return p.second == f.offset; });
      EXPECT_EQ(by_at[f.offset], it->first) << name << " at " << f.offset;
    }
  }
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
    const std::string at_start = "-o " + std::to_string(start / 512);
    for (const auto& row : tests::tsk::fls_p(orig_path, at_start))
      if (!row.deleted && !row.path.starts_with("$") && !row.path.ends_with("(Volume Label Entry)")) {
        tsk.insert(row.path);
        if (fixture != "lost_roots" || row.dir() || !got.data.count(row.path)) continue;
        // Each file reads from the found volume as icat reads it from the
        // undamaged one.
        auto theirs = tests::tsk::icat(orig_path, row.addr, at_start);
        if (!theirs) std::cout << name << ": icat did not read " << row.path << "; not compared\n";
        else EXPECT_TRUE(std::equal(theirs->begin(), theirs->end(), got.data[row.path].begin(), got.data[row.path].end(),
                                    [](char a, uint8_t b) { return uint8_t(a) == b; }))
            << name << ": " << row.path << " differs from icat's";
      }
    std::set<std::string> ours;
    for (const auto& [path, e] : got.entries) ours.insert(path);
    // The Sleuth Kit reads no classic HFS: our reader on the original is
    // the reference there.
    if (tsk.empty()) std::cout << name << ": The Sleuth Kit lists nothing; compared with our reader alone\n";
    else EXPECT_EQ(ours, tsk) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Damaged, LostDisk,
                         ::testing::Values("fat32_boot", "fat32_reformat", "fat16_boot", "ntfs_boot", "exfat_spaced",
                                           "lost_far/ntfs_far", "lost_far/exfat_far", "damage_exfat_hfs/exfat_boots",
                                           "damage_exfat_hfs/exfat_heads", "damage_exfat_hfs/hfs_boots",
                                           "damage_exfat_hfs/hfs_heads"),
                         tests::ParamName());

// FAT12 and FAT16 volumes whose files fill less than half of each table's
// first sector, with their boot sector zeroed (tests/fixtures/
// lost_tables.sh): found by the two table copies where a dozen folders
// gave a FAT12 volume a hundredth of the size at the root folder, and
// where five files in one folder gave no volume at all. A FAT32 volume
// whose boot sectors are gone ends where its information sector's count
// of free clusters says, not where its table's length, rounded up to
// whole sectors, would put it.
INSTANTIATE_TEST_SUITE_P(FewClusters, LostDisk,
                         ::testing::Values("lost_tables/fat16few_63", "lost_tables/fat16few_2m", "lost_tables/fat16few_end",
                                           "lost_tables/fat16one_63", "lost_tables/fat16one_2m",
                                           "lost_tables/fat12few_63", "lost_tables/fat12few_2m",
                                           "lost_tables/fat12one_63", "lost_tables/fat12one_2m",
                                           "lost_tables/fat32_63", "lost_tables/fat32_2m"),
                         tests::ParamName());

// FAT12 and FAT16 volumes whose files all lie in the root folder, so that
// no folder names its own cluster, with their boot sector zeroed (tests/
// fixtures/lost_roots.sh): their tables and root folder alone place them,
// where every file fits one cluster (the tables then hold only end marks,
// which read at both widths; also with one subfolder, which then places
// the volume with the root, and at 12 bits with two, whose files name
// chains only at 12), where the files take several clusters,
// where every entry of the root folder is used, where the root folder is
// 128 KiB long, and where the data starts off the cluster grid.
INSTANTIATE_TEST_SUITE_P(RootOnly, LostDisk,
                         ::testing::Values("lost_roots/small16_63", "lost_roots/small16_2m", "lost_roots/small12_63",
                                           "lost_roots/small12_2m", "lost_roots/smalldir16_63",
                                           "lost_roots/smalldir16_2m", "lost_roots/smalldir12_63",
                                           "lost_roots/smalldir12_2m", "lost_roots/root16_63", "lost_roots/root16_2m",
                                           "lost_roots/root12_63", "lost_roots/root12_2m", "lost_roots/full16_63",
                                           "lost_roots/full16_2m", "lost_roots/wide16_63", "lost_roots/wide16_2m",
                                           "lost_roots/odd16_63", "lost_roots/odd16_2m"),
                         tests::ParamName());

// A volume whose files all fit one cluster fits every cluster size from
// theirs up. On a fresh volume the empty ends of its clusters and the
// clusters past its files rule out the wrong sizes; where old data fills
// them (here every free sector of the small16 disk's first 2 MiB of data),
// the carved files starting where the files do tell the size, and without
// carved files nothing is placed rather than a volume that reads wrong.
TEST(LostRootOnly, CarvedFilesTellTheClusterSizeOverOldData) {
  json want = layout("lost_roots")["small16_63"];
  const uint64_t start = want["start"], cluster2 = want["cluster2"];
  const uint32_t cluster = want["cluster"];
  auto damaged = open_image(tests::fixture("lost_roots", "small16_63.img"));
  auto orig = open_image(tests::fixture("lost_roots", "small16_63.orig"));
  ASSERT_TRUE(damaged && orig);
  std::vector<uint8_t> d(damaged->size());
  ASSERT_TRUE(damaged->read_at(0, d));
  for (uint64_t s = cluster2; s < cluster2 + (2 << 20); s += 512)
    if (std::all_of(d.begin() + s, d.begin() + s + 512, [](uint8_t b) { return b == 0; }))
      for (uint64_t i = s; i < s + 512; ++i) d[i] = uint8_t(0x41 + (i / 512) % 26);
  io::Device old = std::make_shared<io::MemIo>(std::move(d), "old");
  std::vector<uint64_t> starts;
  for (const auto& [path, at] : tree_of(io::SliceIo::make(orig, start, orig->size() - start, "v"), start).at)
    starts.push_back(at);
  std::sort(starts.begin(), starts.end());
  ASSERT_GT(starts.size(), 8u);
  const auto records = scan_of(old).records;
  std::vector<FoundPartition> found;
  byfiles::volumes_from_tables(*old, records, {}, starts, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].recognized.block_size, cluster);
  EXPECT_EQ(found[0].start + row(found[0], "First Cluster Offset").value_or(0), cluster2);
  found.clear();
  byfiles::volumes_from_tables(*old, records, {}, {}, found);
  EXPECT_TRUE(found.empty());
}

// A lost volume grows to what its allocation bitmap counts only when the
// bitmap lies where its rows put it, never shrinks and never passes the
// drive's end. The volumes are described as the lost-volume search
// describes them, over the undamaged originals of the lost_far disks.
TEST(LostSizes, GrowToTheBitmapWhereTheRowsPutIt) {
  json want = layout("lost_far");
  auto ntfs = open_image(tests::fixture("lost_far", "ntfs_far.orig"));
  auto exfat = open_image(tests::fixture("lost_far", "exfat_far.orig"));
  ASSERT_TRUE(ntfs && exfat);
  const uint64_t ns = want["ntfs_far"]["start"], nsize = want["ntfs_far"]["size"];
  const uint64_t es = want["exfat_far"]["start"], esize = want["exfat_far"]["size"];
  std::vector<uint8_t> boot(512);
  ASSERT_TRUE(exfat->read_at(es, boot));
  const uint64_t root = bytes::le32(boot, 96);
  const uint64_t heap = uint64_t(want["exfat_far"]["cluster2"]) - es;
  auto lost = [](FsKind kind, uint64_t start, uint64_t size, props::PropGroup g) {
    FoundPartition v;
    v.recognized.kind = kind;
    v.recognized.block_size = 4096;
    v.recognized.size = size;
    g.push("Volume Size", size);
    v.recognized.props.push_back(std::move(g));
    v.start = start;
    v.size = size;
    return v;
  };
  auto ntfs_at = [&](uint64_t start, uint64_t mft, uint64_t size) {
    return lost(FsKind::Ntfs, start, size,
                props::PropGroup("NTFS Information")
                    .row("Cluster Size", 4096)
                    .row("MFT Position", mft)
                    .row("MFT Record Size", 1024));
  };
  auto exfat_at = [&](uint64_t start, uint64_t k, uint64_t size) {
    return lost(FsKind::ExFat, start, size,
                props::PropGroup("FAT Information")
                    .row("Cluster Size", 4096)
                    .row("Root Directory Cluster", k)
                    .row("First Cluster Offset", heap));
  };
  const uint64_t mft = uint64_t(want["ntfs_far"]["mft"]) - ns;
  struct Case {
    const char* what;
    io::Device drive;
    FoundPartition v;
    uint64_t size;  // after growing
  };
  const Case cases[] = {
      {"NTFS: $Bitmap counts the clusters", ntfs, ntfs_at(ns, mft, 1 << 20), nsize},
      {"NTFS: the record there is not $Bitmap", ntfs, ntfs_at(ns, mft + 1024, 1 << 20), 1 << 20},
      {"NTFS: larger already", ntfs, ntfs_at(ns, mft, nsize + 8192), nsize + 8192},
      {"exFAT: the root's bitmap entry counts the clusters", exfat, exfat_at(es, root, 1 << 20), esize},
      {"exFAT: no bitmap entry in that cluster", exfat, exfat_at(es, root + 1, 1 << 20), 1 << 20},
      {"exFAT: up to the drive's end", io::SliceIo::make(exfat, 0, es + esize / 2, "cut"), exfat_at(es, root, 1 << 20),
       esize / 2},
  };
  for (const auto& c : cases) {
    std::vector<FoundPartition> found{c.v};
    byfiles::grow_to_bitmaps(*c.drive, found);
    EXPECT_EQ(found[0].size, c.size) << c.what;
    EXPECT_EQ(found[0].recognized.size, c.size) << c.what;
    EXPECT_EQ(row(found[0], "Volume Size"), c.size) << c.what;
  }
}

// A lost exFAT volume described as the search describes it, on the
// undamaged original of the lost_far disk (mkfs.exfat put its table 1 MiB
// and its heap 2 MiB into the volume), moves back to its start by its
// table only when the table and the bitmap stand where its rows put them:
// on mkfs.exfat's 1 MiB grid the volume begins 1 MiB before the table,
// off it 24 sectors before the table.
TEST(LostStarts, AnExfatVolumeBeginsBeforeItsTable) {
  json want = layout("lost_far")["exfat_far"];
  auto drive = open_image(tests::fixture("lost_far", "exfat_far.orig"));
  ASSERT_TRUE(drive);
  const uint64_t es = want["start"], heap = uint64_t(want["cluster2"]) - es, table = es + (1 << 20);
  std::vector<uint8_t> boot(512), first(512);
  ASSERT_TRUE(drive->read_at(es, boot));
  ASSERT_TRUE(drive->read_at(table, first));
  ASSERT_EQ(bytes::le32(boot, 80) * 512, table - es) << "the table lies 1 MiB in";
  const uint64_t root = bytes::le32(boot, 96), size = 30 << 20;
  auto lost = [&](uint64_t start, uint64_t cluster2) {
    FoundPartition v;
    v.recognized.kind = FsKind::ExFat;
    v.recognized.block_size = 4096;
    v.recognized.size = v.size = size;
    v.recognized.props.push_back(props::PropGroup("FAT Information")
                                     .row("FAT Bits (12,16,32)", 64)
                                     .row("Cluster Size", 4096)
                                     .row("Root Directory Cluster", root)
                                     .row("First Cluster Offset", cluster2 - start)
                                     .row("Volume Size", size));
    v.start = start;
    return v;
  };
  auto patched = [&](std::vector<std::pair<uint64_t, std::vector<uint8_t>>> p) -> io::Device {
    return std::make_shared<byfiles::PatchIo>(drive, std::move(p), drive->size());
  };
  const std::vector<uint8_t> zeros(512, 0);
  struct Case {
    const char* what;
    io::Device drive;
    uint64_t at;        // where the search put the volume
    uint64_t cluster2;  // and its cluster 2
    uint64_t start;     // where it begins after
  };
  const uint64_t c2 = es + heap;
  const Case cases[] = {
      {"at cluster 0 of its heap", drive, c2 - 8192, c2, es},
      {"at its table", drive, table, c2, es},
      {"the heap a cluster off: no bitmap where the root says", drive, c2 - 4096, c2 + 4096, c2 - 4096},
      {"the table's first sector gone", patched({{table, zeros}}), c2 - 8192, c2, c2 - 8192},
      {"the table a sector off the grid", patched({{table, zeros}, {table + 512, first}}), c2 - 8192, c2,
       table + 512 - 24 * 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FoundPartition> found{lost(c.at, c.cluster2)};
    byfiles::start_before_exfat_table(*c.drive, found);
    const FoundPartition& v = found[0];
    EXPECT_EQ(v.start, c.start);
    EXPECT_EQ(v.size, size + (c.at - c.start));
    EXPECT_EQ(row(v, "Volume Size"), v.size);
    EXPECT_EQ(row(v, "First Cluster Offset"), c.cluster2 - v.start);
    if (c.start == c.at) {
      EXPECT_FALSE(row(v, "First FAT Offset"));
      continue;
    }
    const uint64_t at = c.start == es ? table : table + 512;
    EXPECT_EQ(row(v, "First FAT Offset"), at - v.start);
    EXPECT_EQ(row(v, "Number of FAT Copies"), 1u);
    // The rows read back as a volume that opens with its own table.
    auto fs = fs::open(byfiles::volume_io(c.drive, v));
    EXPECT_TRUE(fs) << (fs ? "" : fs.error().message);
  }
}

// Volumes whose own start is gone while a copy of their boot sector or
// superblock survives (tests/fixtures/copies.sh): each is found at its
// true start, opens through the copy, lists what the undamaged original
// lists (The Sleuth Kit agrees where it reads the kind), reads byte for
// byte the same, and gives every file the drive position it had.
struct CopyCase {
  const char* name;
  FsKind kind;
  uint64_t start;
  const char* tsk;  // fls options for the original, or none
};

class CopyDisk : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyDisk, OpensThroughTheCopyAsTheOriginal) {
  const CopyCase c = GetParam();
  SCOPED_TRACE(c.name);
  const std::string img = tests::fixture("copies", std::string(c.name) + ".img");
  const std::string orig_path = tests::fixture("copies", std::string(c.name) + ".orig");
  auto damaged = open_image(img);
  auto orig = open_image(orig_path);
  ASSERT_TRUE(damaged && orig);
  auto plain = io::SliceIo::make(damaged, c.start, damaged->size() - c.start, c.name);
  auto seen = fs::recognize(*plain);
  // The ISO 9660 reader itself reads a disc through its Joliet descriptor.
  if (c.kind != FsKind::Iso9660) {
    EXPECT_TRUE(!seen || seen->kind != c.kind) << "the damage leaves the volume readable";
  }

  ScanResult r = scan_of(damaged);
  const FoundPartition* v = found_at(r, c.kind, c.start);
  ASSERT_TRUE(v) << "no volume of the kind at " << c.start;

  auto view = byfiles::volume_view(damaged, *v);
  Tree got = tree_of(view.device, v->start, view.shift);
  Tree was = tree_of(io::SliceIo::make(orig, c.start, orig->size() - c.start, c.name), c.start);
  ASSERT_GT(was.entries.size(), 10u);
  EXPECT_EQ(got.entries, was.entries);
  for (const auto& [path, bytes] : was.data) EXPECT_TRUE(got.data[path] == bytes) << path << " differs";
  EXPECT_EQ(got.at, was.at);
  if (*c.tsk) {
    std::set<std::string> tsk, ours;
    for (const auto& row : tests::tsk::fls_p(orig_path, c.tsk))
      if (!row.deleted && !row.path.starts_with("$") && !row.path.starts_with("lost+found") &&
          !row.path.ends_with("(Volume Label Entry)"))
        tsk.insert(row.path);
    for (const auto& [path, e] : got.entries)
      if (!path.starts_with("lost+found") && !path.starts_with("$")) ours.insert(path);
    if (!tsk.empty()) {
      EXPECT_EQ(ours, tsk);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, CopyDisk,
                         ::testing::Values(CopyCase{"ext4_copy", FsKind::Ext4, 0, "-f ext4"},
                                           CopyCase{"xfs_copy", FsKind::Xfs, 0, ""},
                                           CopyCase{"ufs2_copy", FsKind::Ufs2, 0, "-f ufs"},
                                           CopyCase{"exfat_copy", FsKind::ExFat, 0, "-f exfat"},
                                           CopyCase{"hfsplus_copy", FsKind::HfsPlus, 2051 * 512, "-f hfs -o 2051"},
                                           CopyCase{"iso_copy", FsKind::Iso9660, 0, "-f iso9660"},
                                           CopyCase{"hfs_classic_copy", FsKind::Hfs, 2051 * 512, ""},
                                           CopyCase{"ntfs_copy", FsKind::Ntfs, 2048 * 512, "-f ntfs -o 2048"}),
                         [](const auto& i) { return std::string(i.param.name); });

// Volumes whose root folder is gone (tests/fixtures/copies.sh): the whole
// first MiB zeroed, or only the root's inode. The volume is found at its
// start and opens with its root unreadable. Every file whose inode survives
// comes back as lost, below the topmost folder of the unbroken chain of
// surviving folders above it (or on its own), and reads as on the undamaged
// original; nothing else comes back, the volume's own metadata inodes
// included.
struct HeadCase {
  const char* name;
  const char* orig;  // the undamaged twin
  FsKind kind;
  uint64_t start;
  uint64_t gone_from, gone_to;  // the inode numbers whose inodes were zeroed
  size_t top_folders;           // surviving folders whose parent is gone
};

class HeadDisk : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadDisk, KeepsEveryFileWhoseInodeSurvives) {
  const HeadCase c = GetParam();
  SCOPED_TRACE(c.name);
  auto damaged = open_image(tests::fixture("copies", std::string(c.name) + ".img"));
  auto orig = open_image(tests::fixture("copies", std::string(c.orig) + ".orig"));
  ASSERT_TRUE(damaged && orig);
  ScanResult r = scan_of(damaged);
  const FoundPartition* v = found_at(r, c.kind, c.start);
  ASSERT_TRUE(v) << "no volume of the kind at " << c.start;
  auto view = byfiles::volume_view(damaged, *v);
  auto fs = fs::open(view.device);
  ASSERT_TRUE(fs) << fs.error().message;
  EXPECT_FALSE((*fs)->list((*fs)->root())) << "the zeroed root still lists";

  // What should come back, from the original's tree.
  auto orig_fs = fs::open(io::SliceIo::make(orig, c.start, orig->size() - c.start, c.orig));
  ASSERT_TRUE(orig_fs);
  auto gone = [&](uint64_t id) { return id >= c.gone_from && id < c.gone_to; };
  std::map<uint64_t, tests::Listed> by_id;
  for (auto& l : tests::walk_tree(**orig_fs))
    if (l.entry.name != "." && l.entry.name != "..") by_id.emplace(l.entry.id, l);
  std::map<std::string, std::pair<bool, uint64_t>> want;  // lost path -> (folder, size)
  std::map<std::string, std::string> was_path;            // lost path -> original path
  std::set<std::string> lost_paths;
  size_t files = 0, kept_files = 0, top_folders = 0;
  for (const auto& [id, l] : by_id) {
    files += !l.entry.is_dir;
    if (gone(id)) {
      lost_paths.insert(l.path);
      continue;
    }
    kept_files += !l.entry.is_dir;
    std::vector<const tests::Listed*> chain{&l};  // the entry, then its folders upwards
    for (uint64_t up = l.entry.parent; by_id.count(up) && !gone(up); up = chain.back()->entry.parent)
      chain.push_back(&by_id.at(up));
    const auto& top = chain.back()->entry;
    std::string path = top.is_dir ? fmt::format("$$$Folder{:05}", top.id) : fmt::format("$$$FileItem{}", top.id);
    for (size_t i = chain.size() - 1; i-- > 0;) path += "/" + chain[i]->entry.name;
    want[path] = {l.entry.is_dir, l.entry.is_dir ? 0 : l.entry.size};
    was_path[path] = l.path;
    if (chain.size() == 1 && l.entry.is_dir) ++top_folders;
  }
  EXPECT_EQ(top_folders, c.top_folders);
  ASSERT_GT(kept_files, 10u);

  std::map<std::string, std::pair<bool, uint64_t>> got;
  size_t exact = 0;
  for (const auto& l : tests::walk_tree(**fs, {.deleted = true, .lost = true})) {
    if (l.entry.name == "." || l.entry.name == "..") continue;
    got[l.path] = {l.entry.is_dir, l.entry.is_dir ? 0 : l.entry.size};
    if (l.entry.is_dir || !was_path.count(l.path)) continue;
    auto bytes = tests::read_all(**fs, l.entry);
    auto was = tests::read_all(**orig_fs, by_id.at(l.entry.id).entry);
    ASSERT_TRUE(bytes && was) << l.path;
    EXPECT_TRUE(*bytes == *was) << l.path << " (" << was_path[l.path] << ") differs";
    exact += *bytes == *was;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(exact, kept_files);
  // The scan keeps the same top entries as the volume's own lost files.
  std::set<std::string> scan_tops, tops;
  for (const auto& x : r.extra_files)
    if (x.volume_start == c.start) scan_tops.insert(x.entry.name);
  for (const auto& [path, e] : want)
    if (path.find('/') == std::string::npos) tops.insert(path);
  EXPECT_EQ(scan_tops, tops);
  std::cout << c.name << ": " << files << " files, " << kept_files << " with their inode, " << exact
            << " read back byte-exact; gone:";
  for (const auto& p : lost_paths) std::cout << " " << p;
  std::cout << "\n";
}

// XFS numbers inodes by their place (2048 of 512 bytes in the first MiB of
// 4 KiB blocks); makefs gives the UFS2 volume 16 inodes a cylinder group.
// With only the root inode zeroed, the rest of its inode chunk or table
// comes back.
INSTANTIATE_TEST_SUITE_P(Copies, HeadDisk,
                         ::testing::Values(HeadCase{"xfs_head", "xfs_copy", FsKind::Xfs, 0, 0, 2048, 2},
                                           HeadCase{"xfs_root", "xfs_copy", FsKind::Xfs, 0, 128, 129, 2},
                                           HeadCase{"ufs2_head", "ufs2_head", FsKind::Ufs2, 1 << 20, 0, 16, 1},
                                           HeadCase{"ufs2_zero", "ufs2_copy", FsKind::Ufs2, 0, 0, 16, 1},
                                           HeadCase{"ufs2_root", "ufs2_head", FsKind::Ufs2, 1 << 20, 2, 3, 3}),
                         [](const auto& i) { return std::string(i.param.name); });

// A search on a volume whose root is gone stops when asked: before any
// entry while it still gathers the surviving folders, and with a leading
// part of the whole answer while it reports groups done.
TEST(HeadDisks, ACancelledSearchAnswersNothingOrALeadingPart) {
  // Volumes at the start of their images.
  for (const char* name : {"xfs_head", "ufs2_zero"}) {
    SCOPED_TRACE(name);
    auto img = open_image(tests::fixture("copies", std::string(name) + ".img"));
    ASSERT_TRUE(img);
    ScanResult r = scan_of(img);
    auto v = std::find_if(r.volumes.begin(), r.volumes.end(), [](const auto& x) { return x.start == 0; });
    ASSERT_NE(v, r.volumes.end());
    auto fs = fs::open(byfiles::volume_view(img, *v).device);
    ASSERT_TRUE(fs) << fs.error().message;
    uint64_t groups = 0;
    auto whole = (*fs)->orphans([&](uint64_t, uint64_t total) {
      groups = total;
      return true;
    });
    ASSERT_GT(whole.size(), 1u);
    ASSERT_GT(groups, 1u);
    EXPECT_TRUE((*fs)->orphans([](uint64_t, uint64_t) { return false; }).empty());
    size_t last = 0, partial = 0;
    for (uint64_t k = 1; k <= groups; ++k) {
      SCOPED_TRACE(k);
      // Pass k groups reported done, then stop (k = groups never stops).
      auto part = (*fs)->orphans([&](uint64_t done, uint64_t) { return done < k; });
      ASSERT_LE(part.size(), whole.size());
      EXPECT_GE(part.size(), last);
      last = part.size();
      partial += part.size() > 0 && part.size() < whole.size();
      for (size_t i = 0; i < part.size(); ++i) {
        EXPECT_EQ(part[i].id, whole[i].id);
        EXPECT_EQ(part[i].name, whole[i].name);
      }
    }
    EXPECT_EQ(last, whole.size());
    EXPECT_GT(partial, 0u) << "no stop falls between the groups that hold lost entries";
  }
}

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
  uint64_t found_start = 0;
  for (const auto& s : dump["sections"])
    if (s["tag"] == "PART")
      for (const auto& v : s["body"]["volumes"]) {
        if (v["kind"] == 1 && v["block_size"] == 2048) {
          at = n;
          found_start = v["start"];
        }
        ++n;
      }
  ASSERT_NE(at, SIZE_MAX);
  json ls = json::parse(tests::run_command(probe + " ls " + tests::sh_quote(img) + " -r --found " +
                                           tests::sh_quote(out + ":" + std::to_string(at))));
  std::set<std::string> paths;
  for (const auto& e : ls) paths.insert(e["path"].get<std::string>());
  // The extents it prints count from the found start: with it they are
  // where the files lay on the undamaged drive.
  const uint64_t start = layout()["fat16_boot"]["start"];
  auto orig = open_image(tests::fixture("lost", "fat16_boot.orig"));
  ASSERT_TRUE(orig);
  Tree was = tree_of(io::SliceIo::make(orig, start, orig->size() - start, "orig"), start);
  size_t placed = 0;
  for (const auto& e : ls)
    if (e.contains("runs") && !e["runs"].empty() && was.at.count(e["path"].get<std::string>())) {
      EXPECT_EQ(found_start + e["runs"][0][0].get<uint64_t>(), was.at[e["path"].get<std::string>()]) << e["path"];
      ++placed;
    }
  EXPECT_GT(placed, 100u);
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
  for (const auto& row :
       tests::tsk::fls_p(tests::fixture("lost", "ntfs_boot.orig"), "-o " + std::to_string(nstart / 512)))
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

json pieces_layout(const std::string& file) {
  std::ifstream f(tests::fixture("lost_pieces", file));
  return json::parse(f);
}

// The Sleuth Kit's bytes of every live file of a volume image, by path.
std::map<std::string, std::string> tsk_files(const std::string& image, const std::string& flags = "") {
  std::map<std::string, std::string> out;
  for (const auto& row : tests::tsk::fls_p(image, flags))
    if (!row.deleted && !row.dir() && !row.path.starts_with("$"))
      if (auto bytes = tests::tsk::icat(image, row.addr, flags)) out[row.path] = *bytes;
  return out;
}

TEST(LostDisks, StrayPiecesFindTheirVolumesThroughTheirPicturesAndReadAsTheOriginals) {
  auto dev = open_image(tests::fixture("lost_pieces", "pieces.img"));
  ASSERT_TRUE(dev);
  ScanOptions o;
  o.length = UINT64_MAX;
  o.carve = true;
  ScanResult r = scan(dev, o, std::make_shared<std::atomic<bool>>(false), [](const ScanEvent&) {});
  // One folder cluster and a run of file records are too little for a
  // volume: they stay stray metadata.
  EXPECT_TRUE(r.volumes.empty());
  json want = pieces_layout("pieces.json");
  const std::map<uint8_t, std::pair<std::string, std::string>> kinds = {{1, {"fat", "pics/"}}, {0, {"ntfs", ""}}};
  for (const auto& [kind, what] : kinds) {
    const auto& [key, folder] = what;
    const stray::StrayGroup* g = nullptr;
    for (const auto& x : r.stray_groups)
      if (x.kind == kind) g = &x;
    ASSERT_TRUE(g) << key;
    ASSERT_TRUE(g->geometry) << key << ": no geometry";
    EXPECT_EQ(g->geometry->origin, uint64_t(want[key]["origin"])) << key;
    EXPECT_EQ(g->geometry->cluster_size, uint32_t(want[key]["cluster"])) << key;
    auto originals = tsk_files(tests::fixture("lost_pieces", "pieces_" + key + ".orig"));
    size_t files = 0;
    for (const auto& e : g->entries) {
      if ((e.flags & 1) || e.size == 0) continue;
      ++files;
      // The file's data, read where the geometry places it, is the file
      // The Sleuth Kit reads from the undamaged volume.
      std::string bytes;
      for (auto [at, len] : g->extents(e, dev->size())) {
        auto part = dev->read_vec(at, len);
        ASSERT_TRUE(part) << e.name;
        bytes.append(part->begin(), part->end());
      }
      ASSERT_TRUE(originals.count(folder + e.name)) << key << " " << e.name;
      EXPECT_TRUE(bytes == originals[folder + e.name]) << key << ": " << e.name << " differs";
      // The carved picture there is named after it.
      auto raw = std::find_if(r.raw_files.begin(), r.raw_files.end(),
                              [&](const RawFile& f) { return f.offset == g->extents(e, dev->size()).front().first; });
      ASSERT_NE(raw, r.raw_files.end()) << e.name;
      ASSERT_TRUE(raw->origin) << e.name;
      EXPECT_EQ(raw->origin->file_name, e.name);
      EXPECT_EQ(raw->origin->volume_name, g->name());
      EXPECT_EQ(raw->origin->volume_start, g->geometry->origin);
    }
    EXPECT_EQ(files, kind == 1 ? 4u : 3u) << key;
  }
}

TEST(LostDisks, StrayExfatFoldersKeepTheirNamesUnderMadeUpFolders) {
  auto dev = open_image(tests::fixture("lost_pieces", "pieces.img"));
  ASSERT_TRUE(dev);
  ScanResult r = scan_of(dev);
  json placed = pieces_layout("exfat.json");
  // What The Sleuth Kit lists in each folder of the undamaged volume.
  std::map<std::string, std::set<std::string>> children;
  for (const auto& row : tests::tsk::fls_p(tests::fixture("lost_pieces", "pieces_exfat.orig"))) {
    if (row.path.starts_with("$") || row.path.ends_with("(Volume Label Entry)")) continue;
    auto slash = row.path.rfind('/');
    children[slash == std::string::npos ? "" : row.path.substr(0, slash)].insert(
        slash == std::string::npos ? row.path : row.path.substr(slash + 1));
  }
  for (const auto& [path, at] : placed.items()) {
    const stray::StrayGroup* g = nullptr;
    for (const auto& x : r.stray_groups)
      if (x.kind == 2 && x.position == uint64_t(at)) g = &x;
    ASSERT_TRUE(g) << "exFAT folder " << path;
    EXPECT_FALSE(g->geometry);
    // The root (it holds the allocation bitmap) is the top; any other
    // folder, whose parent no cluster number ties to a place, is made up
    // by its position under "Lost folders".
    const std::string holder = path.empty() ? "" : "Lost folders/Folder at " + std::to_string(uint64_t(at)) + "/";
    std::set<std::string> got;
    for (const auto& e : g->entries)
      if (!(e.flags & 4)) got.insert(stray_path(*g, e));
    std::set<std::string> want;
    for (const auto& name : children[path]) want.insert(holder + name);
    EXPECT_EQ(got, want) << "exFAT folder " << path;
  }
}

TEST(LostDisks, TwoInterleavedVolumesComeBackEachAsItWas) {
  json want = pieces_layout("interleaved.json");
  auto damaged = open_image(tests::fixture("lost_pieces", "interleaved.img"));
  ASSERT_TRUE(damaged);
  ScanResult r = scan_of(damaged);
  struct Vol {
    const char* key;
    FsKind kind;
    std::string orig;
    uint64_t orig_start;
  };
  const Vol vols[] = {{"outer", FsKind::Fat32, "interleaved.orig", want["outer"]["start"]},
                      {"inner", FsKind::Fat16, "inner.orig", 0}};
  for (const auto& w : vols) {
    const uint32_t cluster = want[w.key]["cluster"];
    const FoundPartition* v = lost_volume(r, w.kind, cluster);
    ASSERT_TRUE(v) << w.key;
    EXPECT_EQ(v->start + row(*v, "First Cluster Offset").value_or(0), uint64_t(want[w.key]["cluster2"])) << w.key;
    Tree got = tree_of(byfiles::volume_io(damaged, *v));
    auto orig = open_image(tests::fixture("lost_pieces", w.orig));
    Tree was = tree_of(io::SliceIo::make(orig, w.orig_start, orig->size() - w.orig_start, w.key));
    // The later volume was written over the filler in the middle of the
    // first one; everything else of both reads as it was.
    was.data.erase("filler.bin");
    got.data.erase("filler.bin");
    ASSERT_GT(was.entries.size(), 10u);
    EXPECT_EQ(got.entries, was.entries) << w.key;
    EXPECT_EQ(got.data.size(), was.data.size()) << w.key;
    for (const auto& [path, bytes] : was.data)
      EXPECT_TRUE(got.data[path] == bytes) << w.key << ": " << path << " differs";
    std::set<std::string> tsk, ours;
    for (const auto& row :
         tests::tsk::fls_p(tests::fixture("lost_pieces", w.orig), "-o " + std::to_string(w.orig_start / 512)))
      if (!row.deleted && !row.path.starts_with("$") && !row.path.ends_with("(Volume Label Entry)"))
        tsk.insert(row.path);
    for (const auto& [path, e] : got.entries) ours.insert(path);
    EXPECT_EQ(ours, tsk) << w.key;
  }
  // Both volumes hold all their folders: none is left over as stray.
  EXPECT_TRUE(r.stray_groups.empty());
}

// A volume TestDisk's partition search reports: its type text and where it
// lies in bytes.
struct PeerVolume {
  std::string type;
  uint64_t start = 0, size = 0;
};

// TestDisk's quick and deeper search over an image, read from its log.
std::optional<std::vector<PeerVolume>> testdisk(const std::string& image) {
  int st = 0;
  tests::run_command("command -v testdisk >/dev/null", &st);
  if (st != 0) return std::nullopt;
  const std::string dir = tests::temp_path("testdisk-" + std::to_string(std::hash<std::string>{}(image)));
  std::filesystem::create_directories(dir);
  tests::run_command("cd " + tests::sh_quote(dir) + " && testdisk /log /cmd " + tests::sh_quote(image) +
                     " analyze,search,search >/dev/null 2>&1");
  std::ifstream log(dir + "/testdisk.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  std::smatch m;
  uint64_t heads = 0, sectors = 0;
  size_t last = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], m, std::regex(R"(CHS \d+ (\d+) (\d+))")))
      heads = std::stoull(m[1]), sectors = std::stoull(m[2]);
    if (lines[i].starts_with("interface_write()")) last = i;
  }
  // The list after the last search: " 1 * FAT32   0  32 33   12 223 19   204800 [LABEL]".
  std::vector<PeerVolume> out;
  const std::regex row(R"(^\s*\d+ [*PLDE] (.+?)\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+\s+\d+\s+(\d+))");
  for (size_t i = last; i < lines.size(); ++i)
    if (std::regex_search(lines[i], m, row)) {
      const uint64_t lba = (std::stoull(m[2]) * heads + std::stoull(m[3])) * sectors + std::stoull(m[4]) - 1;
      out.push_back({m[1], lba * 512, std::stoull(m[5]) * 512});
    }
  return out;
}

bool fat_family(FsKind k) {
  return k == FsKind::Fat12 || k == FsKind::Fat16 || k == FsKind::Fat32 || k == FsKind::ExFat;
}

// Every FAT, exFAT and NTFS volume TestDisk finds on the damaged disks the
// scan finds at the same place; the volumes only the scan finds are listed
// with their evidence.
TEST(LostDisks, EveryVolumeTestDiskFindsTheScanFindsToo) {
  const std::pair<const char*, const char*> disks[] = {
      {"lost_pieces", "aligned.img"}, {"lost_pieces", "interleaved.img"}, {"lost", "fat32_boot.img"},
      {"lost", "fat32_reformat.img"}, {"lost", "fat16_boot.img"},         {"lost", "fat32_head.img"},
      {"lost", "ntfs_boot.img"},      {"lost", "exfat_spaced.img"}};
  size_t peer_found = 0;
  for (const auto& [fixture, file] : disks) {
    const std::string image = tests::fixture(fixture, file);
    auto peer = testdisk(image);
    ASSERT_TRUE(peer) << "testdisk missing: install the Debian package testdisk (./run deps)";
    ScanResult r = scan_of(open_image(image));
    std::cout << file << "\n";
    std::set<size_t> matched;
    for (const auto& p : *peer) {
      const bool ntfs = p.type.find("NTFS") != std::string::npos;
      const bool fat = p.type.find("FAT") != std::string::npos;
      if (!ntfs && !fat) continue;
      ++peer_found;
      size_t at = r.volumes.size();
      for (size_t i = 0; i < r.volumes.size(); ++i) {
        const auto& v = r.volumes[i];
        if (v.start == p.start && (ntfs ? v.recognized.kind == FsKind::Ntfs : fat_family(v.recognized.kind))) at = i;
      }
      std::cout << "  TestDisk " << p.type << " at " << p.start << ", " << p.size << " bytes | scan: "
                << (at < r.volumes.size() ? std::string(fs::kind_name(r.volumes[at].recognized.kind)) : "nothing")
                << "\n";
      EXPECT_LT(at, r.volumes.size()) << file << ": TestDisk's " << p.type << " at " << p.start;
      matched.insert(at);
    }
    for (size_t i = 0; i < r.volumes.size(); ++i) {
      if (matched.count(i)) continue;
      const auto& v = r.volumes[i];
      std::cout << "  only the scan: " << fs::kind_name(v.recognized.kind) << " at " << v.start << ", " << v.size
                << " bytes, cluster " << v.recognized.block_size << ", evidence";
      std::map<std::string, size_t> labels;
      for (const auto& e : v.evidence) ++labels[e.second];
      for (const auto& [label, n] : labels) std::cout << " " << n << " x " << label;
      std::cout << "\n";
    }
  }
  // The aligned disk's FAT32 (from its backup boot sector) and NTFS are
  // TestDisk's; its FAT16 without a boot sector only the scan finds.
  EXPECT_GE(peer_found, 2u);
}

// A classic HFS volume ends with its alternate master directory block and
// the sector after it. Undamaged, the volume is found at its start to that
// end; with its first MiB gone, catalog and all, the alternate block stands
// for the volume at its own start (512-byte blocks leave no spare sector
// between the blocks and it), not for a volume 1,024 bytes before itself.
TEST(LostDisks, AClassicHfsVolumeEndsWithItsAlternateBlockWhichPlacesItWhenItsStartIsGone) {
  const json want = layout("damage_exfat_hfs")["hfs_small"];
  const uint64_t start = want["start"], size = want["size"];
  for (const char* image : {"small.orig", "small_head.img"}) {
    SCOPED_TRACE(image);
    auto img = open_image(tests::fixture("damage_exfat_hfs", image));
    ASSERT_TRUE(img);
    ScanResult r = scan_of(img);
    std::vector<const FoundPartition*> hfs;
    for (const auto& v : r.volumes)
      if (v.recognized.kind == FsKind::Hfs || v.recognized.kind == FsKind::HfsPlus) hfs.push_back(&v);
    ASSERT_EQ(hfs.size(), 1u);
    EXPECT_EQ(hfs[0]->start, start);
    EXPECT_EQ(hfs[0]->size, size);
    const Evidence alternate{start + size - 1024, kSuperblockCopy};
    EXPECT_NE(std::find(hfs[0]->evidence.begin(), hfs[0]->evidence.end(), alternate), hfs[0]->evidence.end());
  }
}

TEST(LostDisks, AFat32WhosePrimaryBootSectorIsGoneOpensFromItsBackupInItsPlace) {
  json want = pieces_layout("aligned.json");
  auto damaged = open_image(tests::fixture("lost_pieces", "aligned.img"));
  ASSERT_TRUE(damaged);
  ScanResult r = scan_of(damaged);
  const FoundPartition* v = nullptr;
  for (const auto& x : r.volumes)
    if (x.recognized.kind == FsKind::Fat32) v = &x;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->start, uint64_t(want["FAT32"]));
  Tree got = tree_of(byfiles::volume_io(damaged, *v));
  const std::string orig = tests::fixture("lost_pieces", "aligned_fat32.orig");
  Tree was = tree_of(open_image(orig));
  ASSERT_GT(was.entries.size(), 10u);
  EXPECT_EQ(got.entries, was.entries);
  EXPECT_TRUE(got.data == was.data);
  std::set<std::string> tsk, ours;
  for (const auto& row : tests::tsk::fls_p(orig))
    if (!row.deleted && !row.path.starts_with("$") && !row.path.ends_with("(Volume Label Entry)")) tsk.insert(row.path);
  for (const auto& [path, e] : got.entries) ours.insert(path);
  EXPECT_EQ(ours, tsk);
}

}  // namespace
}  // namespace quorlin::scan
