// The NTFS reader on volumes made by mkntfs and ntfs-3g, compared with The
// Sleuth Kit, the ntfs-3g tools and the files that were written into them.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/ntfs.hpp"
#include "quorlin/fs/ntfs/internal.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tsk.hpp"

using namespace quorlin;
using namespace quorlin::fs::ntfs;

namespace {

using Buf = std::vector<uint8_t>;

std::string img_path(const std::string& file) { return quorlin::tests::fixture("ntfs", file); }

// Bytes are taken unchanged, without newline translation. A path that cannot be opened gives an
// empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using tests::sh_quote;

// Runs a shell command line and returns its standard output, with standard error dropped. A
// non-zero exit is recorded as a failure, but the output is still returned and the test goes on,
// so a comparison that follows may fail as well.
std::string tool(const std::string& cmd) {
  int st = 0;
  std::string out = quorlin::tests::run_command(cmd + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << cmd;
  return out;
}

// Returns null when the image cannot be opened or is refused as a volume. The failure is recorded
// here but cannot end the test from inside a helper, so callers follow up with ASSERT_TRUE before
// they touch the pointer.
std::unique_ptr<Ntfs> open_volume(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev) << path;
  if (!dev) return nullptr;
  auto v = Ntfs::create(*dev);
  EXPECT_TRUE(v) << path << ": " << (v ? "" : v.error().message);
  return v ? std::move(*v) : nullptr;
}

// `fls -r -p` rows outside $OrphanFiles.
std::vector<tests::tsk::PathRow> fls(const std::string& img, const std::string& flags) {
  auto rows = tests::tsk::fls_p(img, flags);
  std::erase_if(rows, [](const auto& r) { return r.path.starts_with("$OrphanFiles"); });
  return rows;
}

// The folder part of a path without its slash: "gonedir/inner/three.bin" gives "gonedir/inner". A
// name in the root gives "", which the deleted-file test maps to record 5.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string last_part(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each name is used twice: for the image itself and for the folder under src/ that holds the files
// written into it. A new entry needs both.
const char* const kImages[] = {"geo-512-512.img",   "geo-1024-512.img",  "geo-2048-512.img",  "geo-4096-512.img",
                               "geo-8192-512.img",  "geo-16384-512.img", "geo-32768-512.img", "geo-65536-512.img",
                               "geo-4096-4096.img", "geo-65536-4096.img", "full.img",         "comp512.img"};

// The parameter is the image's file name, so the tests below run once for each entry of kImages.
class NtfsVolume : public ::testing::TestWithParam<const char*> {};

// Names, record numbers, sizes and bytes of every live file and named
// stream, as The Sleuth Kit reads them.
TEST_P(NtfsVolume, AgreesWithSleuthKit) {
  std::string img = img_path(GetParam());
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  ASSERT_FALSE(ours.empty());

  std::map<std::string, tests::tsk::PathRow> theirs;
  // The -u flag limits fls to undeleted entries. Rows are keyed by full path, and named streams
  // appear under "path:stream", which the lookups below rely on.
  for (auto& l : fls(img, "-u")) theirs[l.path] = l;
  // Every file TSK lists (data or folder) is ours too, under the same path:
  // each hard link in one folder is an entry of its own.
  for (auto& [path, l] : theirs) {
    // Rows for named streams are left to the second loop, which checks them from the file that
    // owns them.
    if (last_part(path).find(':') != std::string::npos) continue;
    // 128 is $DATA and 144 is $INDEX_ROOT, the attributes that make a row a file or a folder.
    if (l.attr_type != 128 && l.attr_type != 144) continue;
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end()) << "missing " << path;
    EXPECT_EQ(it->second.id, l.inode) << path;
  }
  // The same comparison in the other direction, so that an entry the reader made up is caught as
  // well as one it missed.
  for (auto& [path, e] : ours) {
    auto it = theirs.find(path);
    if (it == theirs.end()) {
      // A file made of index streams alone ($ObjId, $Quota) is listed by
      // TSK under those streams' names.
      auto next = theirs.lower_bound(path + ":");
      // lower_bound stops at the first key not less than "path:", so if there is a stream row for
      // this file, it is this one. Its inode must match too, because the path alone would not
      // prove that it is the same record.
      EXPECT_TRUE(next != theirs.end() && next->first.starts_with(path + ":") && next->second.inode == e.id)
          << "TSK does not list " << path;
      continue;
    }
    EXPECT_EQ(e.is_dir, it->second.type == "d/d") << path;
    // Named streams: the same names, sizes and bytes.
    std::set<std::string> names;
    for (auto& [sname, ssize] : e.streams) {
      names.insert(sname);
      auto st = theirs.find(path + ":" + sname);
      ASSERT_NE(st, theirs.end()) << path << ":" << sname;
      // For streams whose names start with "$" it is enough that TSK lists them; their sizes and
      // bytes are not compared.
      if (sname.starts_with("$")) continue;
      // icat needs the row's full address to pick this stream. The bare record number used further
      // down reads the unnamed data instead.
      std::string want = tool("icat " + sh_quote(img) + " " + st->second.addr);
      EXPECT_EQ(ssize, want.size()) << path << ":" << sname;
      // Comparing inside EXPECT_TRUE keeps the whole contents out of the failure message, which
      // would be unreadable for large binary files.
      EXPECT_TRUE(tests::read_chars(*vol, e, sname) == want) << path << ":" << sname;
    }
    // The reverse check: a named $DATA stream that TSK shows must be among ours. For
    // "ads.txt:first" the path has 7 characters, so the name starts at 8, past the colon. Index
    // streams have another type and are not demanded here.
    for (auto& [tp, tl] : theirs)
      if (tp.starts_with(path + ":") && tl.attr_type == 128) {
        EXPECT_TRUE(names.contains(tp.substr(path.size() + 1))) << tp;
      }
    // Folders, metafiles and the entries of bigdir/ have had their names, ids and streams checked
    // by now; just the comparison of their main data is left out.
    if (e.is_dir || path.starts_with("$") || path.starts_with("bigdir/")) continue;
    std::string want = tool("icat " + sh_quote(img) + " " + std::to_string(e.id));
    EXPECT_EQ(e.size, want.size()) << path;
    EXPECT_TRUE(tests::read_chars(*vol, e) == want) << path;
  }
}

// The bytes written through ntfs-3g come back unchanged.
TEST_P(NtfsVolume, FilesReadBackAsWritten) {
  std::string img = img_path(GetParam());
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/" + GetParam();
  size_t compared = 0;
  for (auto& f : std::filesystem::recursive_directory_iterator(src)) {
    if (!f.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(f.path(), src).string();
    auto it = ours.find(rel);
    // A source file without a counterpart in the volume is passed over, such as one that holds the
    // contents of a stream. The count below makes sure that the test still compared something.
    if (it == ours.end()) continue;
    ++compared;
    EXPECT_TRUE(tests::read_chars(*vol, it->second) == read_file(f.path())) << rel;
  }
  EXPECT_GE(compared, 2u);
  if (auto ads = ours.find("ads.txt"); ads != ours.end()) {
    // "First" differs from the existing stream "first" in case alone, so the NotFound expected
    // below shows that stream names are matched case-sensitively.
    std::string first = "first", second = "second", other = "First";
    EXPECT_EQ(tests::read_chars(*vol, ads->second, first), read_file(src + "/stream.s1"));
    EXPECT_EQ(tests::read_chars(*vol, ads->second, second), read_file(src + "/stream.s2"));
    Buf buf(10);
    auto miss = vol->read_stream(ads->second, other, 0, buf);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(miss.error().message, "no such stream");
  }
}

// Deleted files are found under their old parent, as TSK finds them, and
// read back as TSK reads them.
TEST_P(NtfsVolume, DeletedFilesUnderTheirOldParent) {
  std::string img = img_path(GetParam());
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  // Returning true from the progress callback lets the scan run to its end; returning false would
  // stop it early.
  auto orphans = vol->orphans([](uint64_t, uint64_t) { return true; });
  std::map<uint64_t, fs::FileEntry> by_id;
  for (auto& o : orphans) {
    EXPECT_TRUE(o.deleted);
    by_id[o.id] = o;
  }
  size_t checked = 0;
  const auto deleted = fls(img, "-d");
  // A deleted file's folder may be deleted too: then it is one of TSK's
  // deleted entries.
  std::map<std::string, uint64_t> deleted_dirs;
  // emplace keeps the first row when two deleted entries share a path.
  for (auto& l : deleted) deleted_dirs.emplace(l.path, l.inode);
  // Finds the record number a deleted file should name as its parent: the root is record 5, then
  // live folders are tried, then deleted ones. A folder in neither map makes at() throw, which
  // fails the test.
  auto folder_id = [&](const std::string& dir) -> uint64_t {
    if (dir.empty()) return 5;
    if (auto it = ours.find(dir); it != ours.end()) return it->second.id;
    return deleted_dirs.at(dir);
  };
  for (auto& l : deleted) {
    // Folders and named streams are skipped, which leaves the unnamed data of deleted files.
    if (l.attr_type != 128 || last_part(l.path).find(':') != std::string::npos) continue;
    auto it = by_id.find(l.inode);
    ASSERT_NE(it, by_id.end()) << l.path;
    EXPECT_EQ(it->second.name, last_part(l.path));
    EXPECT_EQ(it->second.parent, folder_id(parent_of(l.path))) << l.path;
    // The contents are fetched by record number, since the path of a deleted file no longer leads
    // to it through the live tree.
    EXPECT_TRUE(tests::read_chars(*vol, it->second) == tool("icat " + sh_quote(img) + " " + std::to_string(l.inode)))
        << l.path;
    ++checked;
  }
  // Without a minimum the loop could pass by finding nothing. comp512.img is exempt from it,
  // though any deleted file TSK reports there is still checked.
  if (std::string(GetParam()) != "comp512.img") {
    EXPECT_GE(checked, 1u);
  }
}

// Usage and free space agree with the $Bitmap that TSK reads.
TEST_P(NtfsVolume, FreeSpaceAgreesWithBitmap) {
  std::string img = img_path(GetParam());
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  // $Bitmap is MFT record 6 on an NTFS volume.
  std::string bm = tool("icat " + sh_quote(img) + " 6");
  uint64_t clusters = vol->mft().boot.cluster_count(), cs = vol->block_size(), used = 0;
  std::vector<fs::Run> free;
  // The bitmap can be longer than the volume needs, because its size is rounded up, so the cluster
  // count ends the loop and padding bits are not counted.
  for (uint64_t i = 0; i < clusters && i / 8 < bm.size(); ++i) {
    // One bit per cluster, lowest bit first, and a set bit means in use. Cluster 10 is bit 2 of
    // byte 1.
    if (uint8_t(bm[i / 8]) >> (i % 8) & 1) {
      ++used;
      continue;
    }
    // Extents are in bytes, not clusters: with 4096-byte clusters, free cluster 3 is added at
    // offset 12288 with length 4096.
    fs::append_run(free, i * cs, cs);
  }
  auto u = vol->usage();
  ASSERT_TRUE(u);
  // usage() gives the total first and the used amount second, both in clusters, unlike the byte
  // extents below.
  EXPECT_EQ(u->first, clusters);
  EXPECT_EQ(u->second, used);
  EXPECT_EQ(vol->free_extents(), free);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so "geo-512-512.img"
// becomes "geo_512_512_img".
INSTANTIATE_TEST_SUITE_P(Images, NtfsVolume, ::testing::ValuesIn(kImages), [](const auto& info) {
  std::string n = info.param;
  std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(uint8_t(c)); }, '_');
  return n;
});

// Files removed through the mount come back byte-exact from their records.
TEST(NtfsFull, DeletedFilesReadBackAsWritten) {
  auto vol = open_volume(img_path("full.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/full.img/keep/";
  std::map<std::string, fs::FileEntry> found;
  for (auto& o : vol->orphans([](uint64_t, uint64_t) { return true; })) found[o.name] = o;
  for (const char* f : {"deleted_big.bin", "deleted_small.txt"}) {
    ASSERT_TRUE(found.contains(f)) << f;
    const auto& e = found.at(f);
    EXPECT_TRUE(e.deleted);
    // The parent folder itself was not deleted, so its id can be looked up in the live tree.
    EXPECT_EQ(e.parent, ours.at("keep").id);
    EXPECT_TRUE(e.created && e.modified);
    EXPECT_TRUE(tests::read_chars(*vol, e) == read_file(src + f)) << f;
  }
  // The large file's clusters are still described by runs kept in its record. The small file's
  // bytes sit in the MFT record itself, so it has no runs, and the comparison above covers both
  // ways of reading.
  EXPECT_FALSE(found.at("deleted_big.bin").runs.empty());
  EXPECT_TRUE(found.at("deleted_small.txt").runs.empty());  // resident
}

TEST(NtfsFull, VolumeInformationAgreesWithFsstat) {
  std::string img = img_path("full.img");
  auto dev = *io::FileIo::open(img);
  auto r = fs::recognize(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, fs::FsKind::Ntfs);
  EXPECT_EQ(r->label, "Full Volume");
  EXPECT_EQ(r->block_size, 4096u);
  EXPECT_EQ(r->size, 32u << 20);
  std::string stat = tool("fsstat " + sh_quote(img));
  std::map<std::string, std::string> rows;
  // The property rows are turned into a map by label, so their order on display does not matter
  // here.
  for (auto& row : r->props.at(0).rows) rows[row.label] = row.value;
  // The values are searched for in fsstat's text together with its own labels and units, so they
  // must be formatted exactly as fsstat prints them.
  EXPECT_NE(stat.find("Volume Serial Number: " + rows["Volume Serial"]), std::string::npos) << rows["Volume Serial"];
  EXPECT_NE(stat.find("Size of MFT Entries: " + rows["MFT Record Size"] + " bytes"), std::string::npos);
  EXPECT_NE(stat.find("Size of Index Records: " + rows["Index Block Size"] + " bytes"), std::string::npos);
  EXPECT_EQ(rows["Major Version"], "3");
  EXPECT_EQ(rows["Minor Version"], "1");
  EXPECT_EQ(rows["Volume Name"], "Full Volume");
}

TEST(NtfsFull, MetafilesInRecordOrder) {
  auto vol = open_volume(img_path("full.img"));
  ASSERT_TRUE(vol);
  std::vector<std::string> names;
  for (auto& e : vol->metafiles()) names.push_back(e.name);
  // These are records 0 to 11 without number 5, the root folder, which is why $Bitmap (6) comes
  // straight after $AttrDef (4).
  std::vector<std::string> want{"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap",
                                "$Boot",   "$BadClus", "$Secure",  "$UpCase", "$Extend"};
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + long(want.size())), want);
  // What follows the fixed records is compared as a set, so the order of the files inside $Extend
  // is left open.
  std::set<std::string> extend(names.begin() + long(want.size()), names.end());
  EXPECT_EQ(extend, (std::set<std::string>{"$ObjId", "$Quota", "$Reparse"}));
}

TEST(NtfsFull, HardLinksAndManyNames) {
  auto vol = open_volume(img_path("full.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  EXPECT_EQ(ours.at("big.bin").id, ours.at("sub/big_link.bin").id);
  // A Win32 name and its DOS short name: one entry, under the long name.
  ASSERT_TRUE(ours.contains("Long File Name.txt"));
  EXPECT_FALSE(ours.contains("LONGFI~1.TXT"));
  // The raw index of the root still holds both names, so this count of two shows that the short
  // name was folded away by the listing and was not simply absent from the volume.
  auto dos = vol->index_entries(5);
  ASSERT_TRUE(dos);
  EXPECT_EQ(std::count_if(dos->begin(), dos->end(),
                          [&](const IdxEntry& e) { return e.record == ours.at("Long File Name.txt").id; }),
            2);
  // 61 names of one record in one folder are 61 entries of that record.
  std::set<std::string> in_names;
  for (auto& [p, e] : ours)
    if (p.starts_with("names/")) {
      in_names.insert(p.substr(6));
      EXPECT_EQ(e.id, ours.at("names/origin.bin").id) << p;
    }
  std::set<std::string> want{"origin.bin"};
  for (int i = 1; i <= 60; ++i) want.insert("alias_with_a_long_name_" + std::to_string(i) + ".bin");
  EXPECT_EQ(in_names, want);
  // Its record spilled into extension records through an attribute list.
  auto rec = vol->mft().record(*vol->io(), ours.at("manystreams.txt").id);
  ASSERT_TRUE(rec);
  // The attribute list shows that the record really was split; the count of 40 streams then proves
  // that those in extension records were collected too.
  EXPECT_TRUE(stream(rec->attrs, kAttrList, ""));
  EXPECT_EQ(ours.at("manystreams.txt").streams.size(), 40u);
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/full.img/";
  for (int i : {1, 17, 40}) {
    std::string name = "stream_" + std::to_string(i);
    EXPECT_EQ(tests::read_chars(*vol, ours.at("manystreams.txt"), name), read_file(src + "ms." + std::to_string(i)));
  }
}

// Hard links written by ntfs-3g, several names of one record in one folder
// and across folders, with random names: every name lists under its own
// path with the record's id and contents, as The Sleuth Kit lists them,
// while a long name's DOS alias is no entry of its own.
TEST(NtfsLinks, EveryNameOfAHardLinkLists) {
  // This comes before the fixture is asked for, because filling the volume needs a mount.
  if (::geteuid() != 0 || ::access("/dev/fuse", F_OK) != 0) GTEST_SKIP() << "needs root and FUSE to fill the volume";
  const std::string img = quorlin::tests::fixture("ntfs_links", "links.img");
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  std::map<std::string, uint64_t> theirs;
  for (auto& l : fls(img, "-u"))
    if (!l.path.starts_with("$") && l.path.find(':') == std::string::npos) theirs[l.path] = l.inode;
  std::map<std::string, uint64_t> mine;
  for (auto& [p, e] : ours)
    if (!p.starts_with("$")) mine[p] = e.id;
  // Comparing whole maps catches a missing name, an extra name and a wrong record number in one
  // step. Metafiles and stream rows were left out on both sides.
  EXPECT_EQ(mine, theirs);
  ASSERT_TRUE(ours.contains("one/a.txt") && ours.contains("one/b.txt"));
  EXPECT_EQ(ours.at("one/a.txt").id, ours.at("one/b.txt").id);
  EXPECT_EQ(tests::read_chars(*vol, ours.at("one/b.txt")), "a\n");
  EXPECT_FALSE(ours.contains("one/ALONGN~1.TXT"));
  EXPECT_TRUE(ours.contains("one/A Long Name.txt"));
  auto index = vol->index_entries(ours.at("one").id);
  ASSERT_TRUE(index);
  // The alias is present in the folder's index, so its absence from the tree above is the
  // listing's doing.
  EXPECT_TRUE(std::ranges::any_of(*index, [](const IdxEntry& e) { return e.name == "ALONGN~1.TXT"; }));
}

// Times ntfs-3g wrote through a mount, as FILETIMEs from 1601 on: those
// before 1970 are negative seconds with the fraction counted forward, and
// the 100 ns units of a fraction are kept.
TEST(NtfsTimes, BeforeNineteenSeventyAndFarAfter) {
  struct Case {
    const char* name;
    Time want;
  };
  // FILETIME zero is -11644473600 in Unix seconds, so one second later is -11644473599. The 1960
  // time is a quarter second after -304707111, not before it, and .1234567 is 1234567 units of 100
  // ns, or 123456700 ns. The 2100 value no longer fits a signed 32-bit integer, and the 2400 value
  // does not fit an unsigned one either.
  const Case kCases[] = {
      {"1601-01-01_00-00-01", {-11644473599, 0}},         {"1901-12-14_00-00-00", {-2147472000, 0}},
      {"1960-05-06_07-08-09.25", {-304707111, 250000000}}, {"1969-12-31_23-59-59", {-1, 0}},
      {"1985-06-07_08-09-10.1234567", {486979750, 123456700}}, {"2100-03-04_05-06-07", {4107819967, 0}},
      {"2400-01-01_00-00-00", {13569465600, 0}},
  };
  auto vol = open_volume(quorlin::tests::fixture("ntfs_times", "times.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto it = ours.find(std::string("t/") + c.name);
    ASSERT_NE(it, ours.end());
    ASSERT_TRUE(it->second.modified && it->second.accessed && it->second.created);
    EXPECT_EQ(*it->second.modified, c.want);
    EXPECT_EQ(*it->second.accessed, c.want);
    // The limit is the start of 2020 in UTC. The creation time was not set to the case's time, so
    // it must differ from the other two.
    EXPECT_GT(it->second.created->secs, 1577836800);  // made now
  }
}

TEST(NtfsFull, ExtendedAttributesAndSecurity) {
  auto vol = open_volume(img_path("full.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  auto ea = vol->xattrs(ours.at("ea.txt"));
  ASSERT_TRUE(ea);
  ASSERT_EQ(ea->size(), 2u);
  EXPECT_EQ((*ea)[0].first, "QTEST");
  EXPECT_EQ(std::string((*ea)[0].second.begin(), (*ea)[0].second.end()), "hello ea");
  EXPECT_EQ((*ea)[1].first, "SECOND");
  EXPECT_EQ(std::string((*ea)[1].second.begin(), (*ea)[1].second.end()), "xyz");
  // A file without extended attributes gives an empty list, not an error.
  EXPECT_TRUE(vol->xattrs(ours.at("small.txt"))->empty());
  fs::FileEntry gone;
  // Record 1073741824 lies far past the end of this volume's MFT, so the lookup fails at the
  // record and not at the attribute.
  gone.id = 1u << 30;
  auto bad = vol->xattrs(gone);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "MFT record unreadable");
  // The descriptors ntfs-3g itself reports.
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/full.img/";
  for (const char* f : {"small.txt", "big.bin", "ads.txt", "packed/text.txt", "ea.txt"}) {
    auto sd = vol->security(ours.at(f));
    ASSERT_TRUE(sd) << f;
    EXPECT_EQ(std::string(sd->begin(), sd->end()), read_file(src + f + ".acl")) << f;
  }
}

TEST(NtfsFull, CompressedFilesAreCompressedOnDisk) {
  auto vol = open_volume(img_path("full.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  for (const char* f : {"packed/text.txt", "packed/mixed.bin"}) {
    auto rec = vol->mft().record(*vol->io(), ours.at(f).id);
    ASSERT_TRUE(rec);
    auto s = stream(rec->attrs, kData, "");
    ASSERT_TRUE(s);
    // Reading correct bytes would not show that decompression took place, so the attribute itself
    // must be marked compressed, here in units of 16 clusters.
    EXPECT_TRUE(s->compressed) << f;
    EXPECT_EQ(s->unit_clusters, 16u);
  }
  // 0x800 is the Windows file attribute for "compressed", here set on the folder.
  EXPECT_TRUE(ours.at("packed").attributes & 0x800);
}

// ntfs-3g's own tools read the same bytes, names and times.
TEST(NtfsFull, AgreesWithNtfs3gTools) {
  std::string img = img_path("full.img");
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  for (const char* f : {"packed/text.txt", "packed/noise.bin", "packed/mixed.bin", "sparse.bin", "big.bin"})
    EXPECT_TRUE(tests::read_chars(*vol, ours.at(f)) == tool("ntfscat " + sh_quote(img) + " /" + f)) << f;
  for (auto& [name, size] : ours.at("manystreams.txt").streams) {
    std::string want = tool("ntfscat -n " + name + " " + sh_quote(img) + " /manystreams.txt");
    EXPECT_EQ(size, want.size()) << name;
    EXPECT_TRUE(tests::read_chars(*vol, ours.at("manystreams.txt"), name) == want) << name;
  }
  std::set<std::string> listed;
  // ntfsls also prints the folder's own "." and ".." lines, which the reader does not list, so
  // they are dropped before the sets are compared.
  std::istringstream ls(tool("ntfsls " + sh_quote(img) + " -p /unicode"));
  for (std::string line; std::getline(ls, line);)
    if (line != "." && line != "..") listed.insert(line);
  std::set<std::string> mine;
  for (auto& [p, e] : ours)
    if (p.starts_with("unicode/")) mine.insert(p.substr(8));
  EXPECT_EQ(mine, listed);
  // Times from $STANDARD_INFORMATION, as istat prints them.
  std::string st = tool("TZ=UTC istat " + sh_quote(img) + " " + std::to_string(ours.at("small.txt").id));
  // Formats a time as istat does, in UTC and with nine digits of fraction: 5 ns becomes
  // ".000000005". The time must be present, which the assertion below checks before the first
  // call.
  auto show = [](const std::optional<Time>& t) {
    char day[32];
    time_t secs = time_t(t->secs);
    std::strftime(day, sizeof day, "%Y-%m-%d %H:%M:%S", std::gmtime(&secs));
    char nanos[16];
    std::snprintf(nanos, sizeof nanos, ".%09u", t->nanos);
    return std::string(day) + nanos;
  };
  const auto& e = ours.at("small.txt");
  ASSERT_TRUE(e.created && e.modified && e.accessed);
  EXPECT_NE(st.find("Created:\t" + show(e.created)), std::string::npos) << st;
  EXPECT_NE(st.find("File Modified:\t" + show(e.modified)), std::string::npos);
  EXPECT_NE(st.find("Accessed:\t" + show(e.accessed)), std::string::npos);
}

TEST(NtfsMftList, FragmentedMftFollowsRecordZerosAttributeList) {
  std::string img = img_path("mftlist.img");
  auto vol = open_volume(img);
  ASSERT_TRUE(vol);
  const Mft& mft = vol->mft();
  // What record 0's own $DATA piece covers.
  auto raw = mft.raw(*vol->io(), 0);
  ASSERT_TRUE(raw);
  // Parsing the raw record gives just the attributes stored in record 0 itself, without following
  // its attribute list. That makes it the baseline for what the list must add.
  auto rec0 = parse_record(*raw, mft.boot);
  ASSERT_TRUE(rec0);
  ASSERT_TRUE(stream(rec0->attrs, kAttrList, ""));
  auto base_piece = stream(rec0->attrs, kData, "");
  ASSERT_TRUE(base_piece);
  uint64_t base_clusters = 0;
  for (const auto& r : base_piece->runs) base_clusters += r.length;
  // Converts the first piece from clusters to records: 64 clusters of 4096 bytes with 1024-byte
  // records would hold 256 records, numbers 0 to 255.
  uint64_t base_records = base_clusters * mft.boot.cluster_size() / mft.boot.record_size;
  // More records than the first piece can hold means that the reader followed the list to the
  // later pieces.
  ASSERT_GT(mft.record_count(), base_records);
  // Files whose records lie past the first piece are listed and match TSK.
  auto ours = tests::tree_by_path(*vol, vol->root());
  size_t beyond = 0, late = 0;
  for (auto& [p, e] : ours) {
    // Record numbers start at zero, so the first one outside the base piece is base_records
    // itself.
    if (e.id >= base_records) ++beyond;
    if (p.starts_with("late/")) ++late;
  }
  EXPECT_GT(beyond, 100u);
  size_t tsk_late = 0;
  for (auto& l : fls(img, "-u")) {
    if (!l.path.starts_with("late/")) continue;
    ++tsk_late;
    auto it = ours.find(l.path);
    ASSERT_NE(it, ours.end()) << l.path;
    EXPECT_EQ(it->second.id, l.inode);
  }
  // Each TSK path was found among ours above, so equal counts also rule out extra entries on our
  // side.
  EXPECT_EQ(late, tsk_late);
  EXPECT_GT(late, 1000u);
  // A file whose data runs continue in extension records.
  const auto& frag = ours.at("frag.bin");
  auto rec = mft.record(*vol->io(), frag.id);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(stream(rec->attrs, kAttrList, ""));
  // Unlike the raw parse above, record() also brings in attributes from extension records, so one
  // unnamed $DATA shows up as several pieces that must be joined in order to read the file.
  EXPECT_GE(std::count_if(rec->attrs.begin(), rec->attrs.end(),
                          [](const Attr& a) { return a.type_code == kData && a.name.empty(); }),
            2);
  std::string bytes = tests::read_chars(*vol, frag);
  EXPECT_TRUE(bytes == read_file(quorlin::tests::fixture_dir("ntfs") + "/src/mftlist.img/frag.bin"));
  EXPECT_TRUE(bytes == tool("icat " + sh_quote(img) + " " + std::to_string(frag.id)));
}

TEST(NtfsZeroMft, RecognisedButNotOpened) {
  std::string img = img_path("zeromft.img");
  auto dev = *io::FileIo::open(img);
  // The boot sector is enough to recognise the volume. The label and version are stored in
  // $Volume, an MFT record, so here the label stays empty and the version row is left out.
  auto r = recognize(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label, "");
  for (auto& row : r->props.at(0).rows) EXPECT_NE(row.label, "Major Version");
  auto v = open(dev);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(v.error().message,
            "Unable to open the volume because $MFT file is corrupted. Scan drive to reconstruct file system.");
}

TEST(NtfsErrors, ListingAFileAndUnreadableRecords) {
  auto vol = open_volume(img_path("geo-4096-512.img"));
  ASSERT_TRUE(vol);
  auto ours = tests::tree_by_path(*vol, vol->root());
  auto notdir = vol->list(ours.at("small.txt").id);
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().message, "not a directory");
  auto far = vol->list(1u << 30);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "MFT record unreadable");
  Buf buf(10);
  // Reading at or past the end of a file succeeds with zero bytes.
  EXPECT_EQ(*vol->read(ours.at("small.txt"), 100, buf), 0u);
  // A folder has no unnamed data, which is reported as an error and not as an empty read.
  auto nodata = vol->read(ours.at("sub"), 0, buf);
  ASSERT_FALSE(nodata);
  EXPECT_EQ(nodata.error().message, "no $DATA attribute");
  // The root never lists itself.
  auto root = vol->list(5);
  ASSERT_TRUE(root);
  for (auto& e : *root) EXPECT_NE(e.id, 5u);
}

TEST(NtfsOrphans, ProgressAndStop) {
  auto vol = open_volume(img_path("mftlist.img"));
  ASSERT_TRUE(vol);
  uint64_t n = vol->mft().record_count();
  std::vector<uint64_t> seen;
  vol->orphans([&](uint64_t done, uint64_t total) {
    EXPECT_EQ(total, n);
    seen.push_back(done);
    // The second call returns false, which must stop the scan: a further call would make the list
    // longer than two.
    return seen.size() < 2;
  });
  ASSERT_EQ(seen.size(), 2u);
  // The first report comes at record 16, after the numbers reserved for metafiles, and the next
  // one 1024 records later: 16 + 1024 = 1040.
  EXPECT_EQ(seen[0], 16u);
  EXPECT_EQ(seen[1], 1040u);
}

TEST(NtfsProbe, CatAndStreams) {
  std::string img = img_path("full.img");
  std::string probe = quorlin::tests::bin_dir() + "/quorlin-probe";
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/full.img/";
  EXPECT_TRUE(tool(probe + " cat " + sh_quote(img) + " packed/mixed.bin") == read_file(src + "packed/mixed.bin"));
  EXPECT_TRUE(tool(probe + " cat " + sh_quote(img) + " ads.txt --stream first") == read_file(src + "stream.s1"));
  EXPECT_NE(tool(probe + " orphans " + sh_quote(img)).find("deleted_big.bin"), std::string::npos);
}

// The files of a deleted folder come back through the probe under the
// folder's old path, in a deleted listing, by path and by id.
TEST(NtfsProbe, DeletedFolderContentsUnderTheFoldersPath) {
  std::string img = img_path("full.img");
  std::string probe = quorlin::tests::bin_dir() + "/quorlin-probe";
  std::string src = quorlin::tests::fixture_dir("ntfs") + "/src/full.img/";
  auto listing = nlohmann::json::parse(tool(probe + " ls " + sh_quote(img) + " -r --deleted"));
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& e : listing) {
    // Checked first, because the path is the key under which the entry is stored and looked up
    // below.
    ASSERT_TRUE(e.contains("path")) << e.dump();
    EXPECT_TRUE(e["deleted"].get<bool>()) << e.dump();
    by_path[e["path"].get<std::string>()] = e;
  }
  EXPECT_TRUE(by_path.contains("gonedir"));
  EXPECT_TRUE(by_path.contains("keep/deleted_big.bin"));
  // Two files directly in the deleted folder and one in a folder below it, so the path has to be
  // rebuilt through more than one deleted parent.
  for (const char* f : {"gonedir/one.bin", "gonedir/two.txt", "gonedir/inner/three.bin"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(by_path.contains(f));
    const std::string want = read_file(src + f);
    EXPECT_TRUE(tool(probe + " cat " + sh_quote(img) + " " + f) == want);
    // The id from the listing is passed in place of the path, and cat must take the bare number as
    // a record and give the same bytes.
    const std::string id = std::to_string(by_path[f]["id"].get<uint64_t>());
    EXPECT_TRUE(tool(probe + " cat " + sh_quote(img) + " " + id) == want);
  }
}

}  // namespace
