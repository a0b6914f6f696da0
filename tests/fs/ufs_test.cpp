// The UFS reader against volumes made by makefs in both versions and byte
// orders, compared with the tree makefs was given and with The Sleuth Kit;
// journal, extended attributes, deleted entries and cleared inodes come
// from images the ufs_edit fixture edits after FreeBSD's on-disk layouts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/ufs/internal.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::ufs {
namespace {

namespace stdfs = std::filesystem;
using tests::fixture;
using tests::run_command;

// A file that cannot be opened gives an empty vector and no error, which is why the superblock
// fixture checks the size before its tests write at fixed offsets.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Wraps without escaping, so the string itself must hold no single quote. The fixture paths and
// tree names passed here go to the shell through run_command.
std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

// A failed open is recorded as a test failure with the reader's message and gives null, so a test
// that goes on has to check the pointer first. Tests that expect a failed open call ufs::open
// themselves.
std::unique_ptr<FileSystem> open_dev(io::Device dev) {
  auto fs = fs::open(std::move(dev));
  EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

std::unique_ptr<FileSystem> open_image(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev.has_value()) << path;
  if (!dev) return nullptr;
  return open_dev(*dev);
}

// One folder can hold a live and a deleted entry of the same name, so the flag is part of the key.
// The result points into the list and is valid only as long as the list is; null means no such
// entry.
const FileEntry* by_name(const std::vector<FileEntry>& list, const std::string& name, bool deleted) {
  for (const auto& e : list)
    if (e.name == name && e.deleted == deleted) return &e;
  return nullptr;
}

// Searches the groups in order and returns the first row with that label, or null. The pointer
// belongs to the groups passed in.
const std::string* prop(const std::vector<props::PropGroup>& groups, const std::string& label) {
  for (const auto& g : groups)
    for (const auto& r : g.rows)
      if (r.label == label) return &r.value;
  return nullptr;
}

// fls -r -p: path → inode of every allocated entry outside $OrphanFiles.
std::map<std::string, uint64_t> fls_tree(const std::string& img) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(run_command("fls -f ufs -r -p " + sh_quote(img)));
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // A line reads like "r/r 12:", a tab, then the path. The inode sits between the last space and
    // the closing colon: here the size is 7 and the space is at 3, so two characters from position
    // 4 give 12.
    std::string meta = line.substr(0, tab), path = line.substr(tab + 1);
    if (meta.find('*') != std::string::npos || path.starts_with("$OrphanFiles")) continue;
    auto sp = meta.rfind(' ');
    out[path] = std::stoull(meta.substr(sp + 1, meta.size() - sp - 2));
  }
  return out;
}

// bsize is the full block and fsize the fragment. The reader counts in fragments, so its
// block_size is compared with fsize while bsize shows up only in the property rows.
struct Volume {
  const char* image;
  FsKind kind;
  uint32_t bsize;
  uint32_t fsize;
  bool big_endian;
};
// Test listings name a volume by its image, not by its bytes.
void PrintTo(const Volume& v, std::ostream* os) { *os << v.image; }

// Each row has eight fragments to a block, from 4096/512 up to 65536/8192. Other ratios are tried
// by rewriting superblock fields in the GeometryLimits test.
constexpr Volume kVolumes[] = {
    {"ufs1_le_4k", FsKind::Ufs1, 4096, 512, false},    {"ufs1_be_4k", FsKind::Ufs1, 4096, 512, true},
    {"ufs2_le_4k", FsKind::Ufs2, 4096, 512, false},    {"ufs2_be_4k", FsKind::Ufs2, 4096, 512, true},
    {"ufs2_le_8k", FsKind::Ufs2, 8192, 1024, false},   {"ufs1_le_16k", FsKind::Ufs1, 16384, 2048, false},
    {"ufs2_be_16k", FsKind::Ufs2, 16384, 2048, true},  {"ufs1_le_32k", FsKind::Ufs1, 32768, 4096, false},
    {"ufs1_be_64k", FsKind::Ufs1, 65536, 8192, true},  {"ufs2_le_64k", FsKind::Ufs2, 65536, 8192, false},
};

// The volumes are all checked against the one source tree, so a difference between two of them
// comes from version, byte order or geometry and not from content.
class UfsVolume : public ::testing::TestWithParam<Volume> {
 protected:
  std::string img() const { return fixture("ufs", std::string(GetParam().image) + ".img"); }
  std::string tree() const { return tests::fixture_dir("ufs") + "/tree"; }
};

TEST_P(UfsVolume, RecognisedWithItsGeometryAndByteOrder) {
  auto dev = io::FileIo::open(img());
  ASSERT_TRUE(dev);
  auto found = find_sb(**dev);
  ASSERT_TRUE(found);
  const Recognized& r = found->first;
  EXPECT_EQ(r.kind, GetParam().kind);
  EXPECT_EQ(r.label, "");
  // The unit is the fragment: for ufs1_le_16k this expects 2048, not 16384.
  EXPECT_EQ(r.block_size, GetParam().fsize);
  EXPECT_EQ(found->second.big_endian, GetParam().big_endian);
  EXPECT_EQ(found->second.offset, 8192u);  // where this makefs writes both versions
  ASSERT_EQ(r.props.size(), 1u);
  EXPECT_EQ(r.props[0].title, "UFS/FFS Information");
  EXPECT_EQ(*prop(r.props, "Block Size"), std::to_string(GetParam().bsize));
  EXPECT_EQ(*prop(r.props, "Fragment Size"), std::to_string(GetParam().fsize));
  EXPECT_EQ(*prop(r.props, "First SuperBlock Offset"), "8192");
  EXPECT_EQ(*prop(r.props, "Byte order"), GetParam().big_endian ? "Big endian" : "Little endian");
  EXPECT_EQ(*prop(r.props, "Volume Name"), "");
  // makefs -T 1614834367 clamps the superblock's write time too.
  EXPECT_EQ(*prop(r.props, "Last Write Time"), "2021-03-04 05:06:07");
  std::vector<std::string> labels;
  for (const auto& row : r.props[0].rows) labels.push_back(row.label);
  // Compares the labels as an ordered list, so a row added, dropped, renamed or moved fails here
  // even when its value is right.
  EXPECT_EQ(labels, (std::vector<std::string>{"Block Size", "Fragment Size", "Blocks Per Volume", "Fragments Per Volume",
                                              "Cylinder Groups Per Volume", "INodes Per Volume",
                                              "First SuperBlock Offset", "Last Mount Point", "Volume Name",
                                              "Last Write Time", "Volume Size", "Byte order"}));
  uint64_t frags = std::stoull(*prop(r.props, "Fragments Per Volume"));
  // With 4096-byte blocks and 512-byte fragments the divisor is 8, so 8000 fragments have to be
  // reported as 1000 blocks.
  EXPECT_EQ(std::stoull(*prop(r.props, "Blocks Per Volume")), frags / (GetParam().bsize / GetParam().fsize));
  EXPECT_EQ(r.size, frags * GetParam().fsize);
  // The image may be longer than the file system in it, but a size past the end of the device
  // would mean a misread superblock.
  EXPECT_LE(r.size, (*dev)->size());
  // The general recogniser has to reach the same answer as the direct call, without another file
  // system claiming the image first.
  auto via_dispatch = fs::recognize(**dev);
  ASSERT_TRUE(via_dispatch);
  EXPECT_EQ(via_dispatch->kind, GetParam().kind);
}

// Every path of the source tree with its kind, size, bytes, link target
// and time, and nothing else.
TEST_P(UfsVolume, TreeMatchesTheSourceTree) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->kind(), GetParam().kind);
  EXPECT_EQ(fs->block_size(), GetParam().fsize);
  auto ours = tests::tree_by_path(*fs, fs->root());
  std::map<std::string, stdfs::path> theirs;
  // The iterator does not follow links to directories by default, so a link is listed as itself
  // and not walked into. Paths are made relative to have the same keys as the reader's tree.
  for (const auto& p : stdfs::recursive_directory_iterator(tree()))
    theirs[p.path().lexically_relative(tree()).string()] = p.path();
  std::vector<std::string> our_paths, their_paths;
  for (const auto& [k, v] : ours) our_paths.push_back(k);
  for (const auto& [k, v] : theirs) their_paths.push_back(k);
  std::vector<std::string> only_ours, only_theirs;
  // set_difference needs both ranges sorted. Running it both ways names the extra paths and the
  // missing ones separately in the failure message.
  std::set_difference(our_paths.begin(), our_paths.end(), their_paths.begin(), their_paths.end(),
                      std::back_inserter(only_ours));
  std::set_difference(their_paths.begin(), their_paths.end(), our_paths.begin(), our_paths.end(),
                      std::back_inserter(only_theirs));
  // This has to stop the test: the loop below looks paths up with theirs[path], which would insert
  // an empty path for a name missing from the source tree.
  ASSERT_TRUE(only_ours.empty() && only_theirs.empty())
      << "only ours: " << ::testing::PrintToString(only_ours) << "\nonly theirs: " << ::testing::PrintToString(only_theirs);
  for (const auto& [path, e] : ours) {
    SCOPED_TRACE(path);
    struct stat st{};
    // lstat describes a link itself; stat would follow it and report the target's type and size.
    ASSERT_EQ(::lstat(theirs[path].c_str(), &st), 0);
    EXPECT_EQ(e.is_dir, S_ISDIR(st.st_mode));
    // Masks down to the file type bits, so permissions are not compared.
    EXPECT_EQ(e.mode & 0xF000, st.st_mode & 0xF000);
    EXPECT_FALSE(e.deleted);
    ASSERT_TRUE(e.modified);
    // The same moment as the "2021-03-04 05:06:07" expected of the superblock, here for each
    // entry.
    EXPECT_EQ(e.modified->secs, 1614834367);
    if (S_ISLNK(st.st_mode)) {
      ASSERT_TRUE(e.link);
      EXPECT_EQ(*e.link, stdfs::read_symlink(theirs[path]).string());
      // The size of a symbolic link is the length of its target in bytes.
      EXPECT_EQ(e.size, e.link->size());
    } else if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(e.size, uint64_t(st.st_size));
      EXPECT_EQ(tests::read_bytes(*fs, e), file_bytes(theirs[path]));
    }
  }
}

// The extents an entry reports hold the file's bytes back to back.
TEST_P(UfsVolume, EntryExtentsHoldTheFileData) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto ours = tests::tree_by_path(*fs, fs->root());
  // These cover different ways of holding data, among them a long link target kept in blocks. at()
  // throws if a name is missing, where operator[] would make an empty entry.
  for (const char* name : {"double.bin", "single.bin", "frag.bin", "direct12.bin", "long_link"}) {
    SCOPED_TRACE(name);
    const FileEntry& e = ours.at(name);
    uint64_t total = 0;
    for (const auto& r : e.runs) total += r.length;
    // Runs cover whole fragments, so the size is rounded up: with 512-byte fragments a file of
    // 1000 bytes needs (1000 + 511) / 512 = 2 of them, or 1024 bytes.
    EXPECT_EQ(total, (e.size + GetParam().fsize - 1) / GetParam().fsize * GetParam().fsize);
    std::vector<uint8_t> via_runs(e.size);
    // Reads straight from the device through the runs and compares with a read through the file
    // system. The buffer has the file's exact size, so whatever follows the data in the last
    // fragment is left out.
    auto n = read_runs(*fs->io(), e.runs, 0, via_runs);
    ASSERT_TRUE(n);
    EXPECT_EQ(via_runs, tests::read_bytes(*fs, e));
  }
}

// The Sleuth Kit reads UFS1 with its superblock at 8 KiB; it refuses this
// makefs's UFS2 placement, which the reader accepts: the UFS1 volumes only.
class UfsSleuthKit : public UfsVolume {};

// Compares path and inode number together, so a right name that leads to the wrong inode fails
// too. The contents are then fetched by inode with icat.
TEST_P(UfsSleuthKit, ListingAndBytesMatchTheSleuthKit) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto ours = tests::tree_by_path(*fs, fs->root());
  auto theirs = fls_tree(img());
  ASSERT_FALSE(theirs.empty());
  std::map<std::string, uint64_t> our_ids;
  for (const auto& [p, e] : ours) our_ids[p] = e.id;
  EXPECT_EQ(our_ids, theirs);
  for (const char* name : {"double.bin", "single.bin", "frag.bin", "long_link", "mid_link"}) {
    SCOPED_TRACE(name);
    const FileEntry& e = ours.at(name);
    std::string out = run_command("icat -f ufs " + sh_quote(img()) + " " + std::to_string(e.id));
    auto mine = tests::read_bytes(*fs, e);
    EXPECT_EQ(std::string(mine.begin(), mine.end()), out);
  }
  // Free fragments: blkls lists the unallocated ones one a line.
  std::set<uint64_t> tsk_free, our_free;
  // A free fragment is printed like "345|f". stoull stops at the bar and gives 345, and lines with
  // another ending, headers included, are skipped.
  std::istringstream in(run_command("blkls -f ufs -l " + sh_quote(img())));
  for (std::string line; std::getline(in, line);)
    if (line.ends_with("|f")) tsk_free.insert(std::stoull(line));
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  // Turns byte extents back into fragment numbers: offset 4096 and length 1024 with 512-byte
  // fragments give fragments 8 and 9. Comparing single fragments makes the way extents are split
  // irrelevant.
  for (const auto& r : *free)
    for (uint64_t f = r.offset / GetParam().fsize; f < r.end() / GetParam().fsize; ++f) our_free.insert(f);
  EXPECT_FALSE(our_free.empty());
  EXPECT_EQ(our_free, tsk_free);
}

// The free-fragment maps agree with the superblock's own free counts.
TEST_P(UfsVolume, FreeSpaceMatchesTheSummaryCounts) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto usage = fs->usage();
  ASSERT_TRUE(usage);
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  uint64_t sum = 0, last_end = 0;
  for (const auto& r : *free) {
    EXPECT_GT(r.offset, last_end == 0 ? 0 : last_end - 1) << "sorted and merged";
    sum += r.length;
    last_end = r.end();
  }
  EXPECT_LE(last_end, usage->first * GetParam().fsize);
  // usage() gives the total and the used count, both in fragments, so their difference times the
  // fragment size must be the bytes the maps call free. The two figures come from different
  // structures on disk.
  EXPECT_EQ(sum, (usage->first - usage->second) * GetParam().fsize);
}

TEST_P(UfsVolume, NoOrphansOnAFreshVolume) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  // The callback is asked whether to go on; returning true lets the search run to its end, so an
  // empty result here is not a cancelled one.
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());
  EXPECT_TRUE(fs->metafiles().empty());
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  auto hello = by_name(*list, "hello.txt", false);
  ASSERT_TRUE(hello);
  std::vector<uint8_t> buf(4);
  // UFS files have no named streams, and a request for one has to be an error, not an empty read.
  auto s = fs->read_stream(*hello, "x", 0, buf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "named streams not supported");
  auto notdir = fs->list(hello->id);
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().message, "not a directory");
  EXPECT_EQ(notdir.error().kind, ErrorKind::InvalidInput);
  // A file without attributes gives success and an empty list, on UFS1 as well, which has no place
  // to keep them.
  auto xa = fs->xattrs(*hello);
  ASSERT_TRUE(xa);
  EXPECT_TRUE(xa->empty());
}

// Test names may hold only letters, digits and underscores, which the image names already meet.
INSTANTIATE_TEST_SUITE_P(Makefs, UfsVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.image); });

// Filters the table at registration, so the comparison with The Sleuth Kit does not run on UFS2
// volumes and then need skipping.
std::vector<Volume> ufs1_volumes() {
  std::vector<Volume> out;
  for (const auto& v : kVolumes)
    if (v.kind == FsKind::Ufs1) out.push_back(v);
  return out;
}
// A derived fixture does not inherit tests: the UfsVolume cases are tied to that suite's name and
// do not run again here.
INSTANTIATE_TEST_SUITE_P(Makefs, UfsSleuthKit, ::testing::ValuesIn(ufs1_volumes()),
                         [](const auto& info) { return std::string(info.param.image); });

// Both byte orders of one version describe the same volume.
// A folder's inodes are read through reads of whole inode blocks and each
// once, not one read per entry (twice, with its runs): the 300 entries of
// a folder (makefs) take a small fraction of that.
TEST(UfsListing, ReadsEachInodeBlockNotEachInode) {
  for (const char* image : {"ufs1_le_4k", "ufs2_be_4k"}) {
    SCOPED_TRACE(image);
    auto got = tests::listing_reads(fixture("ufs", std::string(image) + ".img"), "many");
    EXPECT_EQ(got.entries, 300u);
    // The bound is 75 reads. UFS1 inodes take 128 bytes, 32 to a 4096-byte block, so 300 of them
    // fill about 10 blocks; UFS2 inodes take 256 bytes, which makes about 19.
    EXPECT_LT(got.reads, 300u / 4);
  }
}

TEST(UfsByteOrder, BigEndianRowsEqualLittleEndianOnes) {
  for (auto [le, be] : {std::pair{"ufs2_le_4k", "ufs2_be_4k"}, std::pair{"ufs1_le_4k", "ufs1_be_4k"}}) {
    SCOPED_TRACE(le);
    auto a = io::FileIo::open(fixture("ufs", std::string(le) + ".img"));
    auto b = io::FileIo::open(fixture("ufs", std::string(be) + ".img"));
    ASSERT_TRUE(a && b);
    auto ra = recognize(**a), rb = recognize(**b);
    ASSERT_TRUE(ra && rb);
    // Has to stop the test on a mismatch, since the loop indexes both row lists with one counter.
    ASSERT_EQ(ra->props[0].rows.size(), rb->props[0].rows.size());
    for (size_t i = 0; i < ra->props[0].rows.size(); ++i) {
      // The one row that must differ between the pair; any other difference is a field read
      // without swapping its bytes.
      if (ra->props[0].rows[i].label == "Byte order") continue;
      EXPECT_EQ(ra->props[0].rows[i], rb->props[0].rows[i]);
    }
  }
}


// ---- Superblock checks over an in-memory copy of a makefs image ----

class UfsSuperblock : public ::testing::Test {
 protected:
  // The tests patch the superblock at 8192 and copy it about, so a missing or short fixture has to
  // end the test here, before anything is written out of range.
  void SetUp() override { base = file_bytes(fixture("ufs", "ufs1_le_4k.img")); ASSERT_GT(base.size(), 65536u); }
  std::optional<std::pair<Recognized, RawSb>> find(const std::vector<uint8_t>& img) {
    io::MemIo dev(img);
    return find_sb(dev);
  }
  std::vector<uint8_t> base;
};

TEST_F(UfsSuperblock, GeometryLimits) {
  struct Case {
    uint32_t bsize, fsize, frag;
    bool ok;
  };
  // The makefs image has 4096/512/8; each case rewrites the three fields.
  constexpr Case kCases[] = {
      {4096, 512, 8, true},    {65536, 8192, 8, true}, {2048, 512, 4, false}, {131072, 16384, 8, false},
      {8192, 512, 16, false},  {4096, 256, 16, false}, {4096, 1024, 8, false}, {4096, 4096, 1, true},
      {6144, 768, 8, false},
  };
  // The rejected cases each break a rule: a block under 4096 or over 65536, more than 8 fragments
  // to a block, fields that disagree (1024 * 8 is not 4096), and 6144/768/8, which multiplies out
  // but is not a power of two.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bsize);
    auto img = base;
    // Offsets are from the superblock's start at 8192. Little-endian writes are right because the
    // base image is the little-endian UFS1 volume.
    bytes::put_le32(img, 8192 + 48, c.bsize);
    bytes::put_le32(img, 8192 + 52, c.fsize);
    bytes::put_le32(img, 8192 + 56, c.frag);
    EXPECT_EQ(find(img).has_value(), c.ok);
  }
}

TEST_F(UfsSuperblock, ZeroSizeOrGroupsIsNotAVolume) {
  // Offset 36 holds the volume's size in fragments and 44 its number of cylinder groups. Each is
  // cleared in a fresh copy, so one zero alone is enough to refuse the volume.
  for (uint64_t field : {36u, 44u}) {
    auto img = base;
    bytes::put_le32(img, 8192 + field, 0);
    EXPECT_FALSE(find(img)) << field;
  }
  auto img = base;
  bytes::put_le32(img, 8192 + 184, 0);  // no inodes per group: found, but not opened
  EXPECT_TRUE(find(img));
  // Calls the UFS opener directly, since open_dev would record the expected failure as a failed
  // test.
  auto fs = ufs::open(std::make_shared<io::MemIo>(img));
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().message, "not a UFS volume");
  EXPECT_EQ(fs.error().kind, ErrorKind::InvalidData);
}

TEST_F(UfsSuperblock, FoundAtOffsetZeroAndTheEarlierPlaceWins) {
  auto img = base;
  // Puts a second valid superblock at offset 0. With both present the one at 8192 must be chosen,
  // so "earlier" is the order of the search and not the position on disk.
  std::copy_n(base.begin() + 8192, kSbSize, img.begin());
  auto both = find(img);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->second.offset, 8192u);
  // Clearing the magic number at 1372 disables the superblock at 8192 and leaves the copy at 0 as
  // the only candidate. The rest of the volume stays in place, so its root must still list.
  bytes::put_le32(img, 8192 + 1372, 0);
  auto only0 = find(img);
  ASSERT_TRUE(only0);
  EXPECT_EQ(only0->second.offset, 0u);
  EXPECT_EQ(*prop(only0->first.props, "First SuperBlock Offset"), "0");
  auto fs = open_dev(std::make_shared<io::MemIo>(img));
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  EXPECT_TRUE(by_name(*list, "hello.txt", false));
  // A device too short for any candidate is no volume.
  EXPECT_FALSE(find(std::vector<uint8_t>(base.begin(), base.begin() + 1000)));
}

TEST_F(UfsSuperblock, LastWriteTimeIsUnsignedOnUfs1AndZeroIsADash) {
  struct Case {
    uint32_t time;
    const char* text;
  };
  // 0x80000000 is the first value that a signed 32-bit field would turn negative and show as a
  // date in 1901. Zero means no time is recorded, so it gives a dash and not 1970.
  constexpr Case kCases[] = {{0, "-"}, {0x80000000u, "2038-01-19 03:14:08"}, {1, "1970-01-01 00:00:01"}};
  for (const Case& c : kCases) {
    auto img = base;
    bytes::put_le32(img, 8192 + 32, c.time);
    auto r = find(img);
    ASSERT_TRUE(r);
    EXPECT_EQ(*prop(r->first.props, "Last Write Time"), c.text);
  }
}

TEST_F(UfsSuperblock, UsageAndInodeAddresses) {
  auto img = base;
  bytes::put_le32(img, 8192 + 196, 0x7FFFFFFF);  // more free blocks than the volume has
  auto fs = open_dev(std::make_shared<io::MemIo>(img));
  ASSERT_TRUE(fs);
  auto u = fs->usage();
  ASSERT_TRUE(u);
  // Used space is the total less the free count. When the free count is the larger, the result
  // must stop at 0 and not wrap round to a huge unsigned number.
  EXPECT_EQ(u->second, 0u);
  const Sb& sb = static_cast<Ufs&>(*fs).sb();
  // Inode numbers run from 0 to ipg * ncg - 1 over the whole volume. The first number past that
  // has no address, and the one before it does.
  EXPECT_FALSE(sb.ino_offset(sb.ipg * sb.ncg));
  EXPECT_TRUE(sb.ino_offset(sb.ipg * sb.ncg - 1));
  // Inode 2, the root, lies in group 0, whose inode table starts at fragment iblkno. Two UFS1
  // inodes of 128 bytes come before it, so it is 256 bytes into the table.
  EXPECT_EQ(*sb.ino_offset(2), (sb.iblkno) * sb.fsize + 2 * 128);
  auto bad = static_cast<Ufs&>(*fs).inode(sb.ipg * sb.ncg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "inode number out of range");
  EXPECT_FALSE(sb.big_endian);
  EXPECT_FALSE(sb.ufs2);
  EXPECT_FALSE(sb.old_format);
}

TEST(UfsLabel, Ufs2VolumeNameIsTheLabel) {
  auto img = file_bytes(fixture("ufs", "ufs2_le_4k.img"));
  const char name[] = "ufs label  ";
  // Copies 11 bytes without the closing NUL into the volume name field at offset 680. The two
  // trailing blanks must be trimmed from both the label and the property row.
  std::copy_n(name, sizeof name - 1, img.begin() + 8192 + 680);
  io::MemIo dev(img);
  auto r = recognize(dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label, "ufs label");
  EXPECT_EQ(*prop(r->props, "Volume Name"), "ufs label");
}

// ---- Directory chunks and inodes built by hand where makefs cannot ----

class UfsChunks : public ::testing::Test {
 protected:
  // The chunks are made by hand but parsed by a reader on a real volume, because whether an inode
  // number is acceptable depends on its groups. The pointer u borrows from fs and must not outlive
  // it.
  void SetUp() override {
    fs = open_image(fixture("ufs", "ufs1_le_4k.img"));
    ASSERT_TRUE(fs);
    u = &static_cast<Ufs&>(*fs);
  }
  // A record at `at`: inode, record length, type, name.
  static void rec(std::vector<uint8_t>& c, size_t at, uint32_t ino, uint16_t len, uint8_t type, const std::string& name) {
    // On disk a record is a 4-byte inode, a 2-byte length, a type byte, a name length byte and the
    // name from byte 8. The length may exceed what the name needs; that surplus is the slack where
    // deleted records survive.
    bytes::put_le32(c, at, ino);
    bytes::put_le16(c, at + 4, len);
    c[at + 6] = type;
    c[at + 7] = uint8_t(name.size());
    std::copy(name.begin(), name.end(), c.begin() + static_cast<ptrdiff_t>(at + 8));
  }
  std::vector<std::string> names(const std::vector<uint8_t>& chunk) {
    std::vector<FileEntry> out;
    u->parse_dir_chunk_with(chunk, 2, out, nullptr, false);
    std::vector<std::string> n;
    // Gives each entry as name, a star if deleted, and inode, so "old*:6" is a deleted entry whose
    // inode number was still in its record.
    for (const auto& e : out) n.push_back(e.name + (e.deleted ? "*" : "") + ":" + std::to_string(e.id));
    return n;
  }
  std::unique_ptr<FileSystem> fs;
  Ufs* u = nullptr;
};

TEST_F(UfsChunks, LiveRecordsSlackAndGarbage) {
  std::vector<uint8_t> c(512, 0);
  rec(c, 0, 0, 16, 1, "gone");  // first record of a chunk, inode cleared
  // The dot entry has a valid inode but must not appear in the result.
  rec(c, 16, 2, 12, 4, ".");
  // One live record whose slack holds a deleted one, then garbage: a type
  // of 15, a name with "/", an inode past the last group.
  rec(c, 28, 5, 512 - 28, 8, "live");
  // "live" needs 8 + 4 bytes and a NUL, rounded up to 16, so its slack begins at 28 + 16 = 44,
  // right where this record stands.
  rec(c, 44, 6, 16, 8, "old");
  rec(c, 60, 7, 16, 15, "bad");
  rec(c, 76, 8, 16, 8, "a/b");
  rec(c, 92, 0x7FFFFFF0, 16, 8, "far");
  // Stands behind the three bad records, so finding it shows that garbage in the slack is passed
  // over and does not end the search.
  rec(c, 108, 9, 20, 8, "again");
  EXPECT_EQ(names(c), (std::vector<std::string>{"gone*:0", "live:5", "old*:6", "again*:9"}));
  // A record length that is not a multiple of 4 ends the chunk.
  bytes::put_le16(c, 32, 30);
  // Offset 32 is the length field of the record at 28. With that record refused, "live" and the
  // names in its slack go too, and only the one found before it remains.
  EXPECT_EQ(names(c), (std::vector<std::string>{"gone*:0"}));
}

TEST_F(UfsChunks, ShortRecordGivesNothingAndTheNextOneIsRead) {
  std::vector<uint8_t> c(512, 0);
  rec(c, 0, 3, 12, 8, "toolongname");  // needs 20 bytes
  // Starts at 12, where the short record ends, and 12 + 500 = 512 closes the chunk exactly.
  rec(c, 12, 4, 500, 8, "next");
  EXPECT_EQ(names(c), (std::vector<std::string>{"next:4"}));
}

TEST_F(UfsChunks, SymlinkTargetInThePointerAreaOrInBlocks) {
  auto root = fs->list(fs->root());
  ASSERT_TRUE(root);
  const FileEntry* mid = by_name(*root, "mid_link", false);
  const FileEntry* shrt = by_name(*root, "short_link", false);
  ASSERT_TRUE(mid && shrt);
  // UFS1's area is 60 bytes: the 100-byte target lives in a block.
  EXPECT_FALSE(mid->runs.empty());
  // No runs, because the nine bytes of the target take the place of the block pointers in the
  // inode. Treating those bytes as pointers would give meaningless extents.
  EXPECT_TRUE(shrt->runs.empty());
  EXPECT_EQ(*shrt->link, "hello.txt");
  // A short link reads as zeros of its size: its bytes are in the inode.
  EXPECT_EQ(tests::read_bytes(*fs, *shrt), std::vector<uint8_t>(9, 0));
}

TEST(UfsThreads, ConcurrentReadersAgree) {
  auto fs = open_image(tests::fixture_dir("ufs_edit") + "/e2_le.img");
  ASSERT_TRUE(fs);
  auto root = fs->list(fs->root());
  ASSERT_TRUE(root);
  std::vector<FileEntry> files;
  // The size limit keeps sparse files with very large sizes from being read whole into memory,
  // once here and again in each thread.
  for (const auto& e : *root)
    if (!e.is_dir && e.size < (1 << 20)) files.push_back(e);
  std::map<uint64_t, std::vector<uint8_t>> want;
  for (const auto& e : files) want[e.id] = tests::read_bytes(*fs, e);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Adding the thread's number makes the threads read different files in the same round, so
        // lookups for different inodes overlap.
        const FileEntry& e = files[size_t(round + t) % files.size()];
        std::vector<uint8_t> got(e.size);
        auto n = fs->read(e, 0, got);
        // Threads count failures in an atomic and leave the assertion to the main thread after the
        // joins.
        if (!n || *n != e.size || got != want[e.id]) ++bad;
        // Each thread runs one orphan search, thread 0 in round 0 up to thread 3 in round 3, so
        // the search overlaps with reads and with other searches.
        if (round == t) fs->orphans([](uint64_t, uint64_t) { return true; });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- Images edited after the on-disk structures (fixture ufs_edit) ----

struct Edited {
  const char* image;
  FsKind kind;
};
void PrintTo(const Edited& e, std::ostream* os) { *os << e.image; }
// The order matters: the suite for extended attributes takes the first element and needs it to be
// UFS2.
constexpr Edited kEdited[] = {{"e2_le.img", FsKind::Ufs2}, {"e1_be.img", FsKind::Ufs1}};

class UfsEdited : public ::testing::TestWithParam<Edited> {
 protected:
  void SetUp() override {
    dir = tests::fixture_dir("ufs_edit");
    ASSERT_FALSE(dir.empty());
    std::ifstream in(dir + "/manifest.json");
    // The manifest is keyed by image name and gives the inode numbers, offsets and sizes of the
    // edits, so the tests do not hard-code where makefs placed a file.
    m = nlohmann::json::parse(in)[GetParam().image];
    fs = open_image(dir + "/" + GetParam().image);
    ASSERT_TRUE(fs);
    ASSERT_EQ(fs->kind(), GetParam().kind);
  }
  std::vector<uint8_t> src(const std::string& rel) { return file_bytes(dir + "/tree/" + rel); }
  // Only the inode number is set. A read through such an entry must take size and blocks from the
  // inode itself, not from fields a listing would have filled in.
  FileEntry entry_of(uint64_t ino) {
    FileEntry e;
    e.id = ino;
    return e;
  }
  std::vector<uint8_t> read_at(uint64_t ino, uint64_t off, size_t len) {
    std::vector<uint8_t> buf(len);
    auto n = fs->read(entry_of(ino), off, buf);
    EXPECT_TRUE(n);
    // Cuts the buffer to what was read, so a short read at the end of a file shows as a shorter
    // result and not as trailing zeros.
    buf.resize(n ? *n : 0);
    return buf;
  }
  std::string dir;
  nlohmann::json m;
  std::unique_ptr<FileSystem> fs;
};

TEST_P(UfsEdited, HolesReadAsZerosAndTheRestMatches) {
  auto want = src("holes.bin");
  uint64_t from = m["holes"]["zero_from"], to = m["holes"]["zero_to"];
  // The source file has data in this range, but the image has no blocks for it, so the expected
  // bytes are cleared before comparing.
  std::fill(want.begin() + static_cast<ptrdiff_t>(from), want.begin() + static_cast<ptrdiff_t>(to), 0);
  EXPECT_EQ(tests::read_bytes(*fs, entry_of(m["holes"]["ino"])), want);
  if (GetParam().kind == FsKind::Ufs1) {
    std::string tsk = run_command("icat -f ufs " + sh_quote(dir + "/" + GetParam().image) + " " +
                                  std::to_string(int(m["holes"]["ino"])));
    EXPECT_EQ(tsk, std::string(want.begin(), want.end()));
  }
}

TEST_P(UfsEdited, TripleIndirectBlockMapsFarData) {
  auto t = m["triple"];
  auto want = src("triple.bin");
  FileEntry e;
  {
    auto list = fs->list(fs->root());
    ASSERT_TRUE(list);
    // Copies the entry, since the list it comes from is gone at the end of this block.
    e = *by_name(*list, "triple.bin", false);
  }
  EXPECT_EQ(e.size, uint64_t(t["size"]));
  for (const auto& piece : t["pieces"]) {
    // A piece is bytes from..to of the source file, placed at offset "at" in the large file.
    uint64_t at = piece[0], from = piece[1], to = piece[2];
    // The piece and 512 zero bytes on either side (none before offset 0).
    uint64_t lo = at >= 512 ? at - 512 : 0;
    // For a 4096-byte piece at 8192 the read starts at 7680 and covers 512 + 4096 + 512 = 5120
    // bytes, which catches data mapped one block too early or too late.
    auto got = read_at(e.id, lo, size_t(at - lo + (to - from) + 512));
    std::vector<uint8_t> expect(at - lo, 0);
    expect.insert(expect.end(), want.begin() + static_cast<ptrdiff_t>(from), want.begin() + static_cast<ptrdiff_t>(to));
    // The zeros after a piece stop at the end of the file, as the read does.
    expect.resize(std::min<uint64_t>(expect.size() + 512, e.size - lo), 0);
    EXPECT_EQ(got, expect) << "at " << at;
  }
  // The tail past the last mapped block reads as zeros up to the size.
  auto tail = read_at(e.id, e.size - 100, 4096);
  // Asks for 4096 bytes from 100 before the end and must get exactly 100.
  EXPECT_EQ(tail, std::vector<uint8_t>(100, 0));
  // Two data runs: the first block and the two far blocks.
  uint64_t mapped = 0;
  for (const auto& r : e.runs) mapped += r.length;
  // Holes have no run and the indirect blocks are not counted as data, so only three blocks add
  // up, 12288 bytes in all, however large the file's size.
  EXPECT_EQ(mapped, 3u * 4096);
}

TEST_P(UfsEdited, AnIndirectBlockThatListsItselfEndsTheWalk) {
  auto l = m["loop"];
  auto got = tests::read_bytes(*fs, entry_of(l["ino"]));
  // The loop must not shorten the file: the size still comes from the inode, the start holds the
  // real data, and what the looping block should have mapped reads as zeros.
  ASSERT_EQ(got.size(), uint64_t(l["size"]));
  auto want = src("loop.bin");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + static_cast<ptrdiff_t>(want.size()), got.end(), [](uint8_t b) { return b == 0; }));
}

TEST_P(UfsEdited, DeletedEntryInSlackKeepsItsInode) {
  auto list = fs->list(m["victim"]["dir"]);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name + (e.deleted ? "*" : ""));
  auto at = std::find(names.begin(), names.end(), "victim.txt*");
  ASSERT_NE(at, names.end()) << ::testing::PrintToString(names);
  // These two have no record left in the folder's slack. They must not be listed here and turn up
  // in the orphan search instead.
  EXPECT_EQ(std::find(names.begin(), names.end(), "lost.bin*"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "lostdir*"), names.end());
  const FileEntry* v = by_name(*list, "victim.txt", true);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, uint64_t(m["victim"]["ino"]));
  // The inode of the deleted file still has its size and block pointers, so its contents read back
  // like those of a live file.
  EXPECT_EQ(v->size, 9000u);
  ASSERT_TRUE(v->modified);
  EXPECT_EQ(tests::read_bytes(*fs, *v), src("del/victim.txt"));
}

TEST_P(UfsEdited, OrphansAreClearedInodesAndJournalledFiles) {
  auto lost = fs->orphans([](uint64_t, uint64_t) { return true; });
  std::map<uint64_t, FileEntry> by_id;
  for (const auto& e : lost) {
    EXPECT_TRUE(e.deleted) << e.name;
    // The map would hide an inode reported twice; the strict ordering check further down catches
    // that.
    by_id[e.id] = e;
  }
  std::vector<uint64_t> ids;
  for (const auto& [k, v] : by_id) ids.push_back(k);
  const auto& j = m["journal"];
  // One inode known from the journal and two found as cleared inodes. Deleted files still named in
  // a folder's slack are left out, as the folder's listing already shows them.
  std::vector<uint64_t> want_ids{j["gone"], m["lost"]["ino"], m["lostdir"]["ino"]};
  std::sort(want_ids.begin(), want_ids.end());
  EXPECT_EQ(ids, want_ids);
  // Results come in inode order.
  for (size_t k = 1; k < lost.size(); ++k) EXPECT_LT(lost[k - 1].id, lost[k].id);

  const FileEntry& f = by_id[m["lost"]["ino"]];
  EXPECT_EQ(f.name, fmt::format("$$$FileItem{}", uint64_t(m["lost"]["ino"])));
  EXPECT_EQ(f.parent, kLostFiles);
  EXPECT_EQ(tests::read_bytes(*fs, f), src("del/lost.bin"));
  const FileEntry& d = by_id[m["lostdir"]["ino"]];
  // Names are made up from the inode number, padded to five digits for folders but not for files:
  // inode 42 would be "$$$Folder00042" or "$$$FileItem42".
  EXPECT_EQ(d.name, fmt::format("$$$Folder{:05}", uint64_t(m["lostdir"]["ino"])));
  EXPECT_EQ(d.parent, kLostFolders);
  EXPECT_TRUE(d.is_dir);
  // The folder is deleted but its own blocks are untouched, so its records still count as live and
  // inner.txt is looked up as not deleted.
  auto inside = fs->list(d.id);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(by_name(*inside, "inner.txt", false));
  EXPECT_EQ(by_name(*inside, "inner.txt", false)->id, uint64_t(m["lostdir"]["inner"]));

  // Named from the folder record the journal points at, data from the
  // blocks it recorded (the single indirect block supplies the rest).
  const FileEntry& g = by_id[j["gone"]];
  EXPECT_EQ(g.name, "gone.bin");
  // The journal tells which folder held the file, so its parent is that folder and not the
  // collection of lost files.
  EXPECT_EQ(g.parent, uint64_t(j["dir"]));
  EXPECT_EQ(g.size, uint64_t(j["gone_size"]));
  EXPECT_EQ(g.mode, 0100644u);
  EXPECT_FALSE(g.is_dir);
  auto data = tests::read_bytes(*fs, g);
  // Has to hold before the comparison below, which walks the recovered data for the length of the
  // source file.
  ASSERT_EQ(data.size(), g.size);
  auto want = src("jdel/gone.bin");
  EXPECT_TRUE(std::equal(want.begin(), want.end(), data.begin()));
}

// The superblock's group count garbled to 2^32 - 1: the inode-table scan
// ends with the last group that lies inside the file system (it once
// stepped through four billion groups past its end), with the same lost
// files as the sound volume.
TEST_P(UfsEdited, GroupCountPastTheVolumeEndStopsTheTableScan) {
  auto bytes = file_bytes(dir + "/" + GetParam().image);
  const size_t sb = 8192;  // where makefs puts both generations' superblock
  ASSERT_GT(bytes.size(), sb + 1376);
  const bool big = GetParam().image == std::string("e1_be.img");
  // Confirms the magic number at its expected place and byte order before the patch, so the next
  // write surely lands in the superblock.
  ASSERT_EQ(big ? bytes::be32(bytes, sb + 1372) : bytes::le32(bytes, sb + 1372),
            GetParam().kind == FsKind::Ufs2 ? 0x19540119u : 0x011954u);
  // All four bytes are 0xFF, so the little-endian write gives the same value on the big-endian
  // image.
  bytes::put_le32(bytes, sb + 44, 0xFFFFFFFFu);
  auto garbled = open_dev(std::make_shared<io::MemIo>(std::move(bytes)));
  ASSERT_TRUE(garbled);
  const auto started = std::chrono::steady_clock::now();
  auto lost = garbled->orphans([](uint64_t, uint64_t) { return true; });
  // A generous limit: a scan that stops at the volume's end takes far less, and one that steps
  // through every claimed group would take far more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto sound = fs->orphans([](uint64_t, uint64_t) { return true; });
  // Without this, two empty results would agree and the test would prove nothing.
  ASSERT_FALSE(sound.empty());
  ASSERT_EQ(lost.size(), sound.size());
  for (size_t k = 0; k < lost.size(); ++k) {
    EXPECT_EQ(lost[k].id, sound[k].id);
    EXPECT_EQ(lost[k].name, sound[k].name);
    EXPECT_EQ(tests::read_bytes(*garbled, lost[k]), tests::read_bytes(*fs, sound[k])) << lost[k].name;
  }
}

TEST_P(UfsEdited, JournalRulesTruncateAndStaleSegments) {
  auto& u = static_cast<Ufs&>(*fs);
  const auto& j = m["journal"];
  // Truncated to two blocks before its last link went; still named in its
  // folder's slack, so listed there rather than among the orphans.
  auto cut = u.inode(j["cut"]);
  ASSERT_TRUE(cut);
  // suj_runs is set when the block list comes from the journal and not from the inode's own
  // pointers.
  ASSERT_TRUE(cut->suj_runs);
  EXPECT_EQ(cut->size, uint64_t(j["cut_size"]));
  auto list = fs->list(j["dir"]);
  ASSERT_TRUE(list);
  const FileEntry* c = by_name(*list, "cut.bin", true);
  ASSERT_TRUE(c);
  auto want = src("jdel/cut.bin");
  // The journal recorded a truncation, so only the first part of the source file is expected back.
  want.resize(c->size);
  EXPECT_EQ(tests::read_bytes(*fs, *c), want);
  // Records of an older mount, or older than the newest segment's oldest
  // valid sequence, are not used; nor is a header whose block count is off.
  auto stale = u.inode(j["stale"]);
  ASSERT_TRUE(stale);
  // No journal record applies, so the inode stays as it is on disk: cleared, with size 0 and no
  // recovered blocks.
  EXPECT_FALSE(stale->suj_runs);
  EXPECT_EQ(stale->size, 0u);
  EXPECT_EQ(u.suj().count(j["stale"]), 0u);
  // A live file with pointers is never touched by the journal.
  auto root = fs->list(fs->root());
  ASSERT_TRUE(root);
  ASSERT_TRUE(by_name(*root, "hello.txt", false));
  auto hello = u.inode(by_name(*root, "hello.txt", false)->id);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->suj_runs);
}

// UFS1 has no attribute area: the UFS2 image only.
class UfsEditedUfs2 : public UfsEdited {};

TEST_P(UfsEditedUfs2, ExtendedAttributes) {
  auto xa = fs->xattrs(entry_of(m["xattr"]["ino"]));
  ASSERT_TRUE(xa);
  // The list values are 28, 9 and 5 bytes long, none a multiple of 8, so a value returned with
  // padding up to the next eight bytes would fail. The order of the attributes is compared too.
  std::vector<uint8_t> acl(28);
  for (size_t i = 0; i < acl.size(); ++i) acl[i] = uint8_t(i);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> want{
      {"user.comment", {'h', 'e', 'l', 'l', 'o', ' ', 'u', 'f', 's'}},
      {"system.posix1e.acl_access", acl},
      {"user.three", {'x', 'x', 'x', 'x', 'x'}},
  };
  EXPECT_EQ(*xa, want);
}

TEST_P(UfsEdited, CancelledSearches) {
  int calls = 0;
  // The first call already returns false, since 1 is not below 0. The search must then stop at
  // once, without asking again, and return nothing.
  EXPECT_TRUE(fs->orphans([&](uint64_t, uint64_t) { return ++calls < 0; }).empty());
  EXPECT_EQ(calls, 1);
}

// Keeps "e2_le" of "e2_le.img", because a dot is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Generated, UfsEdited, ::testing::ValuesIn(kEdited),
                         [](const auto& info) { return std::string(info.param.image).substr(0, 5); });
INSTANTIATE_TEST_SUITE_P(Generated, UfsEditedUfs2, ::testing::Values(kEdited[0]),
                         [](const auto& info) { return std::string(info.param.image).substr(0, 5); });

TEST(UfsCheckHash, CylinderGroupHashesAreChecked) {
  auto good = open_image(fixture("ufs_edit", "ck_good.img"));
  auto bad = open_image(fixture("ufs_edit", "ck_bad.img"));
  ASSERT_TRUE(good && bad);
  // Makes sure the volume really carries group hashes; without them the sound image would pass
  // with nothing verified.
  ASSERT_TRUE(static_cast<Ufs&>(*good).sb().cg_ckhash);
  auto f = good->free_extents();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->empty());
  // One wrong hash fails the whole call; a partial list of free space is not returned.
  EXPECT_FALSE(bad->free_extents());
}

TEST(UfsCheckHash, SoftUpdatesFlagAndCleanFlag) {
  auto img = file_bytes(fixture("ufs_edit", "e2_le.img"));
  {
    auto fs = open_dev(std::make_shared<io::MemIo>(img));
    ASSERT_TRUE(fs);
    EXPECT_TRUE(static_cast<Ufs&>(*fs).sb().soft_updates);
  }
  // The edits add up: this one stays in place when the flags are cleared below, so the last open
  // sees a volume that is neither clean nor using soft updates.
  img[8192 + 209] = 0;  // not clean; soft updates keep the maps usable
  EXPECT_TRUE(open_dev(std::make_shared<io::MemIo>(img))->free_extents());
  // Clears the flags word, and with it the soft updates flag. Free space must then be refused,
  // because nothing vouches for the maps any more.
  bytes::put_le32(img, 8192 + 1312, 0);
  EXPECT_FALSE(open_dev(std::make_shared<io::MemIo>(img))->free_extents());
}

// What a person sees through the probe on both versions.
TEST(UfsProbe, CommandsAgreeWithTheTreeAndTheEditedImages) {
  auto probe = [](const std::string& args) { return run_command(tests::bin_dir() + "/quorlin-probe " + args); };
  const std::string tree = tests::fixture_dir("ufs") + "/tree/";
  for (const char* name : {"ufs1_be_64k", "ufs2_be_4k"}) {
    SCOPED_TRACE(name);
    const std::string img = sh_quote(fixture("ufs", std::string(name) + ".img"));
    auto fsj = nlohmann::json::parse(probe("fs " + img));
    // The fourth character of the image name is the version digit.
    EXPECT_EQ(fsj["kind"], name[3] == '1' ? "UFS1" : "UFS2");
    auto ls = nlohmann::json::parse(probe("ls " + img + " -r"));
    size_t files = 0;
    for (const auto& e : ls) {
      struct stat st{};
      std::string path = e["path"];
      ASSERT_EQ(::lstat((tree + path).c_str(), &st), 0) << path;
      if (!S_ISREG(st.st_mode)) continue;
      EXPECT_EQ(uint64_t(e["size"]), uint64_t(st.st_size)) << path;
      // The size of every regular file is checked but only the first six are read through cat, as
      // each read starts a new process.
      if (++files <= 6) {
        auto bytes = file_bytes(tree + path);
        EXPECT_EQ(probe("cat " + img + " " + sh_quote(path)), std::string(bytes.begin(), bytes.end())) << path;
      }
    }
    // Guards against a listing that is cut short: the loop checks only what was listed, and one
    // folder alone has 300 entries.
    EXPECT_GT(files, 300u);
    auto freej = nlohmann::json::parse(probe("free " + img));
    EXPECT_FALSE(freej["free"].is_null());
    auto meta = nlohmann::json::parse(probe("meta " + img));
    EXPECT_EQ(meta["props"][0]["title"], "UFS/FFS Information");
  }
  const std::string dir = tests::fixture_dir("ufs_edit");
  auto lost = nlohmann::json::parse(probe("orphans " + sh_quote(dir + "/e2_le.img")));
  std::vector<std::string> names;
  for (const auto& e : lost) names.push_back(e["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "gone.bin"), names.end()) << ::testing::PrintToString(names);
  auto gone = file_bytes(dir + "/tree/jdel/gone.bin");
  // The probe takes an orphan by its position in the orphans listing, so the index of the name in
  // that list is passed.
  std::string got = probe("cat " + sh_quote(dir + "/e2_le.img") + " --orphan " +
                          std::to_string(std::find(names.begin(), names.end(), "gone.bin") - names.begin()));
  // Only the length of the source file is compared, since the size recovered for the orphan may be
  // larger than the source.
  EXPECT_EQ(got.substr(0, gone.size()), std::string(gone.begin(), gone.end()));
}

}  // namespace
}  // namespace quorlin::fs::ufs
