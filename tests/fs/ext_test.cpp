// The ext reader against volumes made by mke2fs, e2fsck, debugfs and the
// kernel, compared with The Sleuth Kit, debugfs and dumpe2fs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/ext/internal.hpp"
#include "quorlin/fs/jbd2/format.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::fs::ext {
namespace {

using tests::fixture;
using tests::run_command;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using tests::sh_quote;

std::unique_ptr<FileSystem> open_image(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev.has_value()) << path;
  if (!dev) return nullptr;
  auto fs = fs::open(*dev);
  EXPECT_TRUE(fs.has_value()) << path << ": " << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

// fls -r -p: path → inode of every allocated entry outside $OrphanFiles.
std::map<std::string, uint64_t> fls_tree(const std::string& img) {
  std::map<std::string, uint64_t> out;
  for (const auto& r : tests::tsk::fls_p(img))
    if (!r.deleted && !r.path.starts_with("$OrphanFiles")) out[r.path] = r.inode;
  return out;
}

struct Volume {
  const char* image;
  FsKind kind;
  uint32_t block_size;
  bool journal;
};
void PrintTo(const Volume& v, std::ostream* os) { *os << v.image; }

constexpr Volume kVolumes[] = {
    {"ext4_4k", FsKind::Ext4, 4096, true},       {"ext4_1k", FsKind::Ext4, 1024, true},
    {"ext4_64k", FsKind::Ext4, 65536, true},     {"ext4_meta", FsKind::Ext4, 4096, true},
    {"ext4_inline", FsKind::Ext4, 4096, true},   {"ext4_nocsum", FsKind::Ext4, 4096, true},
    {"ext4_sparse2", FsKind::Ext4, 1024, true},  {"ext4_nojournal", FsKind::Ext4, 4096, false},
    {"ext4_eainode", FsKind::Ext4, 1024, true},  {"ext3", FsKind::Ext3, 4096, true},
    {"ext2", FsKind::Ext2, 1024, false},         {"ext3_2k", FsKind::Ext3, 2048, true},
    {"ext4_nosparse", FsKind::Ext4, 1024, false},
};

class ExtVolume : public ::testing::TestWithParam<Volume> {
 protected:
  std::string img() const { return fixture("ext", std::string(GetParam().image) + ".img"); }
  std::string tree() const { return tests::fixture_dir("ext") + "/tree/"; }
};

TEST_P(ExtVolume, RecognisedWithItsKindAndProperties) {
  auto dev = io::FileIo::open(img());
  ASSERT_TRUE(dev);
  auto r = fs::recognize(**dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, GetParam().kind);
  EXPECT_EQ(r->label, GetParam().image);
  EXPECT_EQ(r->block_size, GetParam().block_size);
  EXPECT_EQ(r->size, (*dev)->size());
  ASSERT_EQ(r->props.size(), 1u);
  const auto& rows = r->props[0].rows;
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[1].label, "Block Size");
  EXPECT_EQ(rows[1].value, std::to_string(GetParam().block_size));
  EXPECT_EQ(rows[17].value, GetParam().journal ? "Yes" : "No");
  // The UUID as dumpe2fs prints it.
  std::string uuid = run_command("dumpe2fs -h " + sh_quote(img()) + " 2>/dev/null | sed -n 's/^Filesystem UUID: *//p'");
  EXPECT_EQ(rows[14].value + "\n", uuid);
}

TEST_P(ExtVolume, TreeMatchesTheSleuthKit) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto ours = tests::tree_by_path(*fs, fs->root());
  auto theirs = fls_tree(img());
  ASSERT_GT(theirs.size(), 1500u);
  for (const auto& [path, ino] : theirs) {
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end()) << "missing " << path;
    EXPECT_EQ(it->second.id, ino) << path;
  }
  EXPECT_EQ(ours.size(), theirs.size());
  // Hard links share the inode; symbolic links carry their targets.
  EXPECT_EQ(ours["docs/hardlink.txt"].id, ours["hello.txt"].id);
  for (const char* link : {"short_link", "long_link"}) {
    std::string target = run_command("readlink " + sh_quote(tree() + link));
    ASSERT_TRUE(ours[link].link.has_value()) << link;
    EXPECT_EQ(*ours[link].link + "\n", target) << link;
  }
}

TEST_P(ExtVolume, ContentsMatchDebugfs) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto ours = tests::tree_by_path(*fs, fs->root());
  std::string out = tests::fixture_dir("ext") + "/dump-" + GetParam().image;
  std::string cmds = "mkdir -p " + sh_quote(out) + " && (";
  std::vector<std::pair<std::string, const FileEntry*>> files;
  for (const auto& [path, e] : ours) {
    if (e.is_dir || e.link || (path.starts_with("big/entry") && !path.ends_with("00.txt"))) continue;
    files.emplace_back(path, &e);
    cmds += "echo 'dump <" + std::to_string(e.id) + "> " + out + "/" + std::to_string(e.id) + "';";
  }
  cmds += ") > " + out + "/cmds && debugfs -f " + out + "/cmds " + sh_quote(img()) + " >/dev/null 2>&1";
  int st = 0;
  run_command(cmds, &st);
  ASSERT_GE(files.size(), 20u);
  for (const auto& [path, e] : files) {
    // debugfs dumps the whole inline area of an inline file; mke2fs copied
    // those small files whole, so their sources are the reference.
    auto want = (e->attributes & kFlagInline) ? file_bytes(tree() + path) : file_bytes(out + "/" + std::to_string(e->id));
    EXPECT_EQ(e->size, want.size()) << e->name;
    EXPECT_TRUE(tests::read_bytes(*fs, *e) == want) << e->name;
  }
  // And the sources themselves, where mke2fs kept them whole.
  EXPECT_TRUE(tests::read_bytes(*fs, ours["docs/blob.bin"]) == file_bytes(tree() + "docs/blob.bin"));
  EXPECT_TRUE(tests::read_bytes(*fs, ours["holes.bin"]) == file_bytes(tree() + "holes.bin"));
}

TEST_P(ExtVolume, ExtendedAttributesInInodeAndBlock) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto ours = tests::tree_by_path(*fs, fs->root());
  auto small = fs->xattrs(ours["hello.txt"]);
  ASSERT_TRUE(small);
  std::map<std::string, std::vector<uint8_t>> got(small->begin(), small->end());
  EXPECT_TRUE(got["user.small"] == file_bytes(tests::fixture_dir("ext") + "/ea_small"));
  EXPECT_FALSE(got.contains("system.data"));
  auto blob = fs->xattrs(ours["docs/blob.bin"]);
  ASSERT_TRUE(blob);
  got = {blob->begin(), blob->end()};
  EXPECT_TRUE(got["user.block"] == file_bytes(tests::fixture_dir("ext") + "/ea_block"));
  EXPECT_EQ(std::string(got["trusted.t2"].begin(), got["trusted.t2"].end()), "value2");
  if (std::string(GetParam().image) == "ext4_eainode") {
    std::string line;
    for (int i = 0; i < 3000; ++i) line += char('a' + i % 26);
    EXPECT_EQ(std::string(got["user.line"].begin(), got["user.line"].end()), line);
  }
}

// dumpe2fs's "Free blocks: a-b, c" lines as merged byte ranges.
std::vector<fs::Run> dumpe2fs_free(const std::string& img, uint64_t bs) {
  std::vector<fs::Run> out;
  std::istringstream in(run_command("dumpe2fs " + sh_quote(img) + " 2>/dev/null | sed -n 's/^  Free blocks: //p'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream items(line);
    for (std::string item; std::getline(items, item, ',');) {
      if (item.find_first_of("0123456789") == std::string::npos) continue;
      uint64_t a = std::stoull(item), b = a;
      if (auto dash = item.find('-'); dash != std::string::npos) b = std::stoull(item.substr(dash + 1));
      fs::append_run(out, a * bs, (b - a + 1) * bs);
    }
  }
  return out;
}

TEST_P(ExtVolume, FreeSpaceMatchesDumpe2fs) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  EXPECT_EQ(*free, dumpe2fs_free(img(), GetParam().block_size));
  auto usage = fs->usage();
  ASSERT_TRUE(usage);
  uint64_t free_bytes = 0;
  for (auto& r : *free) free_bytes += r.length;
  EXPECT_EQ(usage->first - usage->second, free_bytes / GetParam().block_size);
}

TEST_P(ExtVolume, MetafilesShowTheJournalOnlyWhenThereIsOne) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  bool journal = false;
  for (const auto& e : fs->metafiles()) {
    EXPECT_EQ(e.parent, kMetafiles);
    if (e.name == "$Journal") journal = e.id == 8 && e.size > 0;
  }
  EXPECT_EQ(journal, GetParam().journal);
  EXPECT_EQ(fs->read_stream(FileEntry{}, "x", 0, {}).error().message, "named streams not supported");
}

TEST_P(ExtVolume, NoOrphansOnAFreshVolume) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  uint64_t calls = 0, last_total = 0;
  auto lost = fs->orphans([&](uint64_t done, uint64_t total) {
    ++calls;
    EXPECT_LE(done, total);
    last_total = total;
    return true;
  });
  EXPECT_TRUE(lost.empty());
  EXPECT_GE(calls, 2u);
  EXPECT_GT(last_total, 0u);
}

INSTANTIATE_TEST_SUITE_P(Real, ExtVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.image); });

// sparse_super2 keeps superblock backups only in the two groups the
// superblock names; dumpe2fs lists where they are.
// A kernel-written ext4 volume with inline data, a random half of its files
// removed: every entry the walk shows (names mined from the journal, deleted
// inline-data inodes) reads by its id as by its path, and a deleted inode
// that still holds its data inline has debugfs's size and bytes.
TEST(ExtIds, EveryListedEntryReadsByIdAndPath) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volume";
  const std::string img = fixture("ext_ids", "ids.img");
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  auto listed = tests::walk_tree(*fs, {.deleted = true, .lost = true});
  size_t deleted = 0, inline_deleted = 0;
  for (const auto& l : listed) {
    SCOPED_TRACE(l.path);
    if (l.entry.is_dir) continue;
    auto want = tests::read_text(*fs, l.entry);
    ASSERT_TRUE(want) << want.error().message;
    auto by_id = tests::find_id(*fs, l.entry.id);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(tests::read_text(*fs, *by_id).value_or("?"), *want);
    auto by_path = tests::lookup(*fs, l.path);
    ASSERT_TRUE(by_path) << by_path.error().message;
    EXPECT_EQ(tests::read_text(*fs, *by_path).value_or("?"), *want);
    if (!l.entry.deleted) continue;
    ++deleted;
    const std::string stat = run_command(fmt::format("debugfs -R 'stat <{}>' {} 2>/dev/null", l.entry.id, sh_quote(img)));
    auto flags = stat.find("Flags: 0x");
    if (flags == std::string::npos || !(std::stoul(stat.substr(flags + 9), nullptr, 16) & 0x10000000)) continue;
    ++inline_deleted;
    auto size = stat.find("Size: ", stat.find("Project:"));
    ASSERT_NE(size, std::string::npos);
    EXPECT_EQ(l.entry.size, std::stoull(stat.substr(size + 6)));
    const std::string theirs = run_command(fmt::format("debugfs -R 'cat <{}>' {} 2>/dev/null", l.entry.id, sh_quote(img)));
    EXPECT_EQ(theirs.substr(0, want->size()), *want);
  }
  EXPECT_GT(deleted, 0u);
  EXPECT_GT(inline_deleted, 0u);
}

// Times the kernel wrote through a mount: the 32-bit seconds are signed, and
// with 256-byte inodes the extra fields carry the epochs past 2038 and the
// nanoseconds; 128-byte inodes hold the clamped whole seconds only.
TEST(ExtTimes, BeforeNineteenSeventyAndAfter2038AsTheKernelWroteThem) {
  struct Case {
    const char* name;
    int64_t wide, narrow;
    uint32_t nanos;  // kept by the wide inodes alone
  };
  constexpr int64_t kMax32 = 2147483647;
  constexpr Case kCases[] = {
      {"1901-12-14_00-00-00", -2147472000, -2147472000, 0},
      {"1960-05-06_07-08-09", -304707111, -304707111, 0},
      {"1969-12-31_23-59-59", -1, -1, 0},
      {"1985-01-01_00-00-00", 473385600, 473385600, 0},
      {"2038-01-19_03-14-08", 2147483648, kMax32, 0},
      {"2100-03-04_05-06-07", 4107819967, kMax32, 0},
      {"2400-01-01_00-00-00", 13569465600, kMax32, 0},
      {"2446-05-10_22-38-55", 15032385535, kMax32, 0},
      // Half a second before 1970: a second earlier plus half of one.
      {"1969-12-31_23-59-59.5", -1, -1, 500000000},
      // 2^32 seconds exactly: the low field is zero and the epoch bits alone
      // carry the seconds.
      {"2106-02-07_06-28-16.123456789", 4294967296, kMax32, 123456789},
  };
  for (bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "256-byte inodes" : "128-byte inodes");
    auto fs = open_image(fixture("ext_times", wide ? "wide.img" : "narrow.img"));
    ASSERT_TRUE(fs);
    auto dir = tests::lookup(*fs, "t");
    ASSERT_TRUE(dir) << dir.error().message;
    auto list = fs->list(dir->id);
    ASSERT_TRUE(list) << list.error().message;
    std::map<std::string, FileEntry> by_name;
    for (auto& e : *list) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), std::size(kCases));
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(by_name.count(c.name));
      const auto& e = by_name[c.name];
      const Time want{wide ? c.wide : c.narrow, wide ? c.nanos : 0};
      ASSERT_TRUE(e.modified && e.accessed);
      EXPECT_EQ(*e.modified, want);
      EXPECT_EQ(*e.accessed, want);
      // The inode was made now: its creation (or change) time is after 2020,
      // and on wide inodes it has the kernel's fraction of a second.
      ASSERT_TRUE(e.created);
      EXPECT_GT(e.created->secs, 1577836800);
      if (wide) EXPECT_NE(e.created->nanos, 0u);
    }
  }
}

TEST(ExtSparseSuper2, BackupGroupsAreTheNamedOnes) {
  std::string img = fixture("ext", "ext4_sparse2.img");
  auto dev = io::FileIo::open(img);
  ASSERT_TRUE(dev);
  auto sb = read_sb(**dev);
  ASSERT_TRUE(sb);
  std::set<uint64_t> want;
  std::istringstream in(run_command("dumpe2fs " + sh_quote(img) +
                                    " 2>/dev/null | sed -n 's/^Group \\([0-9]*\\):.*/G \\1/p; s/^  Backup superblock.*/B/p'"));
  uint64_t group = 0;
  for (std::string line; std::getline(in, line);) {
    if (line[0] == 'G') group = std::stoull(line.substr(2));
    if (line[0] == 'B') want.insert(group);
  }
  ASSERT_EQ(want.size(), 2u);
  for (uint64_t g = 1; g < sb->group_count; ++g) EXPECT_EQ(sb->has_super(g), want.contains(g)) << "group " << g;
  EXPECT_FALSE(sb->has_super(3));  // a power of 3, which sparse_super alone would take
}

// The deleted files of the kernel's own deletions, back from the journal.
struct Deleted {
  const char* image;
};
void PrintTo(const Deleted& d, std::ostream* os) { *os << d.image; }

class ExtDeleted : public ::testing::TestWithParam<Deleted> {
 protected:
  void SetUp() override {
    if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volumes";
  }
  std::string dir() const { return tests::fixture_dir("ext_deleted"); }
  std::string img() const { return dir() + "/" + GetParam().image + ".img"; }
};

TEST_P(ExtDeleted, JournalNamesAppearOnceTheJournalIsLoaded) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto before = tests::tree_by_path(*fs, fs->root(), {.deleted = true});
  EXPECT_FALSE(before.contains("a.bin"));  // the kernel wiped the entry; the journal is not loaded yet
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());  // all reached by journal names
  auto after = tests::tree_by_path(*fs, fs->root(), {.deleted = true});
  struct Want {
    const char* path;
    const char* orig;
  };
  for (auto [path, orig] : {Want{"a.bin", "orig_a.bin"}, Want{"gone/b.bin", "orig_b.bin"}, Want{"gone/c.txt", "orig_c.txt"}}) {
    ASSERT_TRUE(after.contains(path)) << path;
    const FileEntry& e = after[path];
    EXPECT_TRUE(e.deleted) << path;
    auto want = file_bytes(dir() + "/" + orig);
    EXPECT_EQ(e.size, want.size()) << path;
    EXPECT_TRUE(tests::read_bytes(*fs, e) == want) << path;
    EXPECT_FALSE(e.runs.empty()) << path;
  }
  EXPECT_TRUE(after["gone"].is_dir);
  EXPECT_FALSE(after["keep/big.bin"].deleted);
  EXPECT_TRUE(tests::read_bytes(*fs, after["keep/big.bin"]) == file_bytes(dir() + "/orig_big.bin"));
}

// A garbled journal: its inode's size set to a terabyte by debugfs and the
// log length in its superblock to 2^32 - 1. The walk covers only the blocks
// the inode maps (it once stepped through four billion unreadable places),
// so the volume lists at once and its deleted files come back as before.
TEST_P(ExtDeleted, JournalLongerThanItsBlocksWalksOnlyTheMappedLog) {
  const std::string copy = tests::temp_path(std::string(GetParam().image) + "-jsize.img");
  int status = 0;
  run_command("cp --sparse=always " + sh_quote(img()) + " " + sh_quote(copy), &status);
  ASSERT_EQ(status, 0);
  const uint64_t jsb = std::stoull(run_command("debugfs -R 'bmap <8> 0' " + sh_quote(copy) + " 2>/dev/null"));
  run_command("debugfs -w -R 'sif <8> size 1099511627776' " + sh_quote(copy) + " 2>/dev/null", &status);
  ASSERT_EQ(status, 0);
  auto sound_dev = io::FileIo::open(img());
  ASSERT_TRUE(sound_dev);
  auto sb = read_sb(**sound_dev);
  ASSERT_TRUE(sb);
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(jsb * sb->block_size + 16));
    f.write("\xFF\xFF\xFF\xFF", 4);
  }
  auto dev = io::FileIo::open(copy);
  ASSERT_TRUE(dev);
  Ext ext(*sb, *dev);
  const auto started = std::chrono::steady_clock::now();
  auto js = ext.journal_with([](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(js);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  Ext sound(*sb, *sound_dev);
  auto sound_js = sound.journal_with([](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(sound_js);
  EXPECT_EQ(js->journal.end, sound_js->journal.end);
  EXPECT_EQ(js->journal.names.size(), sound_js->journal.names.size());
  auto fs = open_image(copy);
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());
  auto tree = tests::tree_by_path(*fs, fs->root(), {.deleted = true});
  ASSERT_TRUE(tree.contains("a.bin"));
  EXPECT_TRUE(tests::read_bytes(*fs, tree["a.bin"]) == file_bytes(dir() + "/orig_a.bin"));
}

// debugfs's logdump of the whole log, old transactions included. logdump
// -O never ends on a log that went round, so the wrap volume is not among
// these; ExtJournalWrap checks its walk.
class ExtLogdump : public ExtDeleted {};

TEST_P(ExtLogdump, JournalCopiesMatchLogdump) {
  auto dev = io::FileIo::open(img());
  ASSERT_TRUE(dev);
  auto sb = read_sb(**dev);
  ASSERT_TRUE(sb);
  Ext ext(*sb, *dev);
  auto js = ext.journal_with([](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(js);
  std::set<std::pair<uint64_t, uint64_t>> ours;
  for (const auto& [blk, copies] : js->journal.by_fs_block)
    for (const auto& c : copies) ours.insert({blk, c.journal_block});
  std::set<std::pair<uint64_t, uint64_t>> theirs;
  std::istringstream in(run_command("debugfs -R 'logdump -O -a' " + sh_quote(img()) +
                                    " 2>/dev/null | sed -n 's/^  FS block \\([0-9]*\\) logged at journal block \\([0-9]*\\) .*/\\1 \\2/p'"));
  for (uint64_t fsb, jb; in >> fsb >> jb;) theirs.insert({fsb, jb});
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Kernel, ExtDeleted,
                         ::testing::Values(Deleted{"ext4_csum"}, Deleted{"ext4_plain"}, Deleted{"ext3"},
                                           Deleted{"ext4_wrap"}),
                         [](const auto& info) { return std::string(info.param.image); });
INSTANTIATE_TEST_SUITE_P(Kernel, ExtLogdump,
                         ::testing::Values(Deleted{"ext4_csum"}, Deleted{"ext4_plain"}, Deleted{"ext3"}),
                         [](const auto& info) { return std::string(info.param.image); });

// Several threads on one volume: the journal loads once and every reader
// gets the same deleted bytes.
TEST(ExtThreads, ConcurrentRecoveryReadsAgree) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volumes";
  std::string dir = tests::fixture_dir("ext_deleted");
  // Find the deleted file's inode on a volume object of its own.
  uint64_t id = 0;
  {
    auto probe = open_image(dir + "/ext4_csum.img");
    ASSERT_TRUE(probe);
    probe->orphans({});
    auto all = tests::tree_by_path(*probe, probe->root(), {.deleted = true});
    ASSERT_TRUE(all.contains("gone/b.bin"));
    id = all["gone/b.bin"].id;
  }
  auto fs = open_image(dir + "/ext4_csum.img");
  ASSERT_TRUE(fs);
  auto want = file_bytes(dir + "/orig_b.bin");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      if (t == 0) fs->orphans({});
      for (int round = 0; round < 5; ++round) {
        auto root = fs->list(fs->root());
        if (root)
          for (const auto& f : *root) (void)fs->read(f, 0, std::span<uint8_t>());
        FileEntry b;
        b.id = id;
        std::vector<uint8_t> buf(want.size());
        auto n = fs->read(b, 0, buf);
        if (n && *n == want.size() && buf == want) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}

// The wrap volume's log went round: more transactions than its blocks hold.
TEST(ExtJournalWrap, LogWentRoundBeforeTheDeletions) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volumes";
  auto dev = io::FileIo::open(tests::fixture("ext_deleted", "ext4_wrap.img"));
  ASSERT_TRUE(dev);
  auto sb = read_sb(**dev);
  ASSERT_TRUE(sb);
  Ext ext(*sb, *dev);
  auto js = ext.journal_with({});
  ASSERT_TRUE(js);
  EXPECT_LE(js->journal.end - js->journal.first, 1024u);
  EXPECT_GT(js->journal.sequence, 200u);
  // Copies come from the whole length of the log.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const auto& [blk, copies] : js->journal.by_fs_block)
    for (const auto& c : copies) lo = std::min(lo, c.journal_block), hi = std::max(hi, c.journal_block);
  EXPECT_LT(lo, 16u);
  EXPECT_GT(hi, 900u);
}

// A deleted file whose blocks were all taken by new data: the journal still
// names it, reading it says why there is nothing to give.
TEST(ExtDeletedReused, EveryBlockInUse) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volumes";
  auto fs = open_image(tests::fixture("ext_deleted", "ext4_reused.img"));
  ASSERT_TRUE(fs);
  fs->orphans({});
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  const FileEntry* x = nullptr;
  for (const auto& e : *list)
    if (e.name == "x.txt") x = &e;
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(x->deleted);
  EXPECT_EQ(x->size, 300u);
  std::vector<uint8_t> buf(300);
  auto n = fs->read(*x, 0, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::Other);
  EXPECT_EQ(n.error().message, "every block of this deleted file is in use by other data now");
}

// debugfs removes a file on an unmounted volume: its entry stays in the
// slack of the one before it and its inode keeps its blocks.
TEST(ExtDebugfsRm, SlackEntryStillReads) {
  // Made by the same fixture as the mounted volumes.
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volumes";
  std::string dir = tests::fixture_dir("ext_deleted");
  auto fs = open_image(dir + "/debugfs_rm.img");
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  const FileEntry* a = nullptr;
  for (const auto& e : *list)
    if (e.name == "a.bin") a = &e;
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->deleted);
  EXPECT_EQ(a->size, 0u);  // a deletion time without a journal copy
  EXPECT_TRUE(tests::read_bytes(*fs, *a) == file_bytes(dir + "/orig_a.bin"));
}

// Lost items on a volume without a journal: only the inode tables know them.
TEST(ExtLost, PlaceholdersForLostFolderAndFileMatchTheSleuthKit) {
  std::string dir = tests::fixture_dir("ext_lost");
  std::string img = dir + "/ext2_lost.img";
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  uint64_t docs = std::stoull(run_command("cat " + dir + "/docs.ino"));
  uint64_t lonely = std::stoull(run_command("cat " + dir + "/lonely.ino"));
  auto lost = fs->orphans([](uint64_t, uint64_t) { return true; });
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].id, docs);
  EXPECT_EQ(lost[0].name, fmt::format("$$$Folder{:05}", docs));
  EXPECT_EQ(lost[0].parent, kLostFolders);
  EXPECT_TRUE(lost[0].is_dir);
  EXPECT_EQ(lost[1].id, lonely);
  EXPECT_EQ(lost[1].name, fmt::format("$$$FileItem{}", lonely));
  EXPECT_EQ(lost[1].parent, kLostFiles);
  EXPECT_TRUE(tests::read_bytes(*fs, lost[1]) == file_bytes(dir + "/lonely.bin"));
  // The top of each lost subtree, as fls puts them under $OrphanFiles.
  std::set<uint64_t> theirs;
  std::istringstream in(run_command("fls -r -p " + sh_quote(img) + " | sed -n 's|.* \\([0-9]*\\):\t$OrphanFiles/OrphanFile-[0-9]*$|\\1|p'"));
  for (uint64_t n; in >> n;) theirs.insert(n);
  EXPECT_EQ(theirs, (std::set<uint64_t>{docs, lonely}));
  // The folder's contents come from listing it.
  auto inside = fs->list(docs);
  ASSERT_TRUE(inside);
  std::map<std::string, FileEntry> names;
  for (const auto& e : *inside) names[e.name] = e;
  ASSERT_TRUE(names.contains("one.bin"));
  EXPECT_TRUE(names.contains("sub"));
  EXPECT_TRUE(tests::read_bytes(*fs, names["one.bin"]) == file_bytes(dir + "/one.bin"));
}

TEST(ExtLost, CancelledBeforeTheTableScanGivesNothing) {
  auto fs = open_image(tests::fixture("ext_lost", "ext2_lost.img"));
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return false; }).empty());
  // Stopping once the table scan has begun keeps what was found before.
  uint64_t calls = 0;
  auto some = fs->orphans([&](uint64_t, uint64_t) { return ++calls < 3; });
  EXPECT_LE(some.size(), 2u);
}

// bigalloc: bitmaps count 16 KiB clusters of 1 KiB blocks. The Sleuth Kit
// does not read these volumes, so the tree is compared with the same tree on
// a plain volume and the bytes with debugfs.
TEST(ExtBigalloc, TreeContentsAndFreeClusters) {
  std::string img = fixture("ext", "ext4_bigalloc.img");
  auto fs = open_image(img);
  auto plain = open_image(fixture("ext", "ext4_1k.img"));
  ASSERT_TRUE(fs && plain);
  std::map<std::string, FileEntry> ours, ref;
  ours = tests::tree_by_path(*fs, fs->root());
  ref = tests::tree_by_path(*plain, plain->root());
  ASSERT_EQ(ours.size(), ref.size());
  for (const auto& [path, e] : ref) {
    ASSERT_TRUE(ours.contains(path)) << path;
    if (!e.is_dir) {
      EXPECT_EQ(ours[path].size, e.size) << path;
    }
  }
  for (const char* path : {"hello.txt", "docs/blob.bin", "holes.bin", "big/fragmented.bin"}) {
    std::string out = tests::fixture_dir("ext") + "/bigalloc-dump";
    run_command("debugfs -R 'dump /" + std::string(path) + " " + out + "' " + sh_quote(img) + " 2>/dev/null");
    EXPECT_TRUE(tests::read_bytes(*fs, ours[path]) == file_bytes(out)) << path;
  }
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  uint64_t bytes = 0;
  for (auto& r : *free) bytes += r.length;
  std::string count = run_command("dumpe2fs -h " + sh_quote(img) + " 2>/dev/null | sed -n 's/^Free blocks: *//p'");
  EXPECT_EQ(bytes / 1024, std::stoull(count));
}

// A sparse block-mapped file may reach far past its volume's last block;
// its data there must still be found (the block map is the only guide).
TEST(ExtBlockMaps, SparseFilePastTheVolumeEnd) {
  auto fs = open_image(fixture("ext", "ext2_far.img"));
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  auto it = std::find_if(list->begin(), list->end(), [](const FileEntry& e) { return e.name == "far.bin"; });
  ASSERT_NE(it, list->end());
  ASSERT_EQ(it->size, (40u << 20) + 3);
  std::vector<uint8_t> tail(8);
  auto n = fs->read(*it, (40u << 20) - 5, tail);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(tail, (std::vector<uint8_t>{0, 0, 0, 0, 0, 'e', 'n', 'd'}));
  std::vector<uint8_t> head(5);
  ASSERT_TRUE(fs->read(*it, 0, head));
  EXPECT_EQ(std::string(head.begin(), head.end()), "start");
}

// Logical blocks only go up: index entries that all lead to one leaf (a
// hostile tree that would map the same blocks entries^depth times) give
// that leaf once, and an extent that overlaps or goes back ends the walk.
// A volume used as people use one (thousands of files in htree folders,
// some deleted, some renamed, new ones added through the kernel): every
// live file is listed once and live, as debugfs lists it; a slack record
// naming a live file in its own folder (what htree splits leave behind) is
// not a second, deleted copy; no deleted name is listed twice.
TEST(ExtChurn, LiveFilesAreNotDeletedOnesAndNothingIsListedTwice) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and loop devices to mount the volume";
  const std::string img = fixture("ext_churn", "churn.img");
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  fs->orphans([](uint64_t, uint64_t) { return true; });
  for (const char* dir : {"alpha", "beta"}) {
    SCOPED_TRACE(dir);
    FileId id = 0;
    auto top = fs->list(fs->root());
    ASSERT_TRUE(top);
    for (const auto& e : *top)
      if (e.name == dir && !e.deleted) id = e.id;
    ASSERT_NE(id, 0u);
    auto list = fs->list(id);
    ASSERT_TRUE(list);
    std::set<std::string> live;
    std::set<std::pair<std::string, FileId>> live_keys, dead_keys;
    for (const auto& e : *list) {
      if (!e.deleted) {
        EXPECT_TRUE(live.insert(e.name).second) << e.name;
        live_keys.emplace(e.name, e.id);
      }
    }
    for (const auto& e : *list) {
      if (!e.deleted) continue;
      EXPECT_FALSE(live_keys.contains({e.name, e.id})) << e.name << " is live";
      EXPECT_TRUE(dead_keys.emplace(e.name, e.id).second) << e.name << " twice";
    }
    // debugfs's own live listing of the folder.
    int st = 0;
    std::istringstream out(run_command("debugfs -R 'ls -p /" + std::string(dir) + "' " + sh_quote(img) + " 2>/dev/null", &st));
    std::set<std::string> theirs;
    for (std::string l; std::getline(out, l);) {
      // /inode/mode/uid/gid/name/size/
      std::vector<std::string> f;
      std::stringstream ss(l);
      for (std::string x; std::getline(ss, x, '/');) f.push_back(x);
      if (f.size() >= 6 && !f[5].empty() && f[5] != "." && f[5] != "..") theirs.insert(f[5]);
    }
    EXPECT_EQ(live, theirs);
    if (std::string(dir) == "alpha") {
      EXPECT_EQ(live.size(), 1000u + 400u);
    } else {
      EXPECT_EQ(live.size(), 1500u);
      EXPECT_TRUE(live.contains("renamed_2.txt"));
    }
  }
}

// Folders indexed by e2fsck -D. The index root's ".." record and each
// interior node's empty record span the index entries; hashes and block
// numbers there are no deleted names.
struct Htree {
  const char* image;
  const char* levels;  // debugfs's "Indirect levels" of /big
  size_t names;
};
void PrintTo(const Htree& h, std::ostream* os) { *os << h.image; }

std::optional<FileEntry> in_root(FileSystem& fs, const std::string& name) {
  auto list = fs.list(fs.root());
  if (!list) return std::nullopt;
  for (auto& e : *list)
    if (e.name == name && !e.deleted) return e;
  return std::nullopt;
}

// The blocks of /big in order, as the reader maps them.
std::vector<std::vector<uint8_t>> big_blocks(Ext& e) {
  std::vector<std::vector<uint8_t>> out;
  auto big = in_root(e, "big");
  EXPECT_TRUE(big);
  if (!big) return out;
  for (const auto& [at, len] : big->runs)
    for (uint64_t b = at / e.block_size(); b < (at + len) / e.block_size(); ++b)
      if (auto blk = e.read_block(b)) out.push_back(std::move(*blk));
  return out;
}

// An interior index node: one empty record over the whole block.
bool node_block(const std::vector<uint8_t>& b) {
  return bytes::le32(b, 0) == 0 && b[6] == 0 && bytes::le16(b, 4) == b.size();
}

class ExtHtree : public ::testing::TestWithParam<Htree> {
 protected:
  std::string img() const { return fixture("ext_htree", std::string(GetParam().image) + ".img"); }
};

INSTANTIATE_TEST_SUITE_P(Volumes, ExtHtree,
                         ::testing::Values(Htree{"root257", "0", 3333}, Htree{"levels2", "1", 1200}));

TEST_P(ExtHtree, ListsTheNamesAndNoneFromTheIndex) {
  const std::string htree = run_command("debugfs -R 'htree big' " + sh_quote(img()) + " 2>/dev/null");
  ASSERT_NE(htree.find(std::string("Indirect levels: ") + GetParam().levels), std::string::npos) << htree.substr(0, 400);
  if (GetParam().levels == std::string("0")) {
    ASSERT_NE(htree.find("Number of entries (count): 257"), std::string::npos);
  }
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto dir = in_root(*fs, "big");
  ASSERT_TRUE(dir);
  auto list = fs->list(dir->id);
  ASSERT_TRUE(list);
  std::set<std::string> want, got;
  for (size_t i = 0; i < GetParam().names; ++i) want.insert(fmt::format("{:05d}_{}", i, std::string(240, 'n')));
  std::vector<std::string> deleted;
  for (const auto& e : *list) (e.deleted ? deleted.push_back(e.name) : void(got.insert(e.name)));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the names differ from the ones mke2fs was given";
  EXPECT_TRUE(deleted.empty()) << deleted.size() << " deleted names on a volume with no deletion, first \""
                               << (deleted.empty() ? "" : deleted[0]) << "\"";
  // fls lists every one of them too (on levels2 it also takes a name out of
  // an index block for a live entry: those are left out here).
  std::set<std::string> fls;
  for (const auto& r : tests::tsk::fls_p(img()))
    if (r.path.starts_with("big/") && !r.deleted && want.contains(r.path.substr(4))) fls.insert(r.path.substr(4));
  EXPECT_EQ(fls.size(), want.size());
}

TEST_P(ExtHtree, JournalHarvestFindsNoNamesInIndexBlocks) {
  auto dev = io::FileIo::open(img());
  ASSERT_TRUE(dev);
  auto sb = read_sb(**dev);
  ASSERT_TRUE(sb);
  Ext e(*sb, *dev);
  size_t index_blocks = 0, names = 0;
  for (const auto& b : big_blocks(e)) {
    const bool node = node_block(b);
    const bool root = b[0x12] == 2 && b[0x14] == '.' && b[0x15] == '.' && bytes::le16(b, 0x10) == b.size() - 12;
    auto got = jbd2::harvest(b, sb->inode_count);
    if (node || root) {
      ++index_blocks;
      EXPECT_TRUE(got.empty()) << got.size() << " names, first \"" << got[0].name << "\"";
    }
    names += got.size();
  }
  EXPECT_EQ(index_blocks, GetParam().levels == std::string("0") ? 1u : 5u);
  EXPECT_EQ(names, GetParam().names);
}

// An interior node whose entries happen to read as a record (an inode, a
// record length, a name length and a type) still yields no name; the same
// bytes after a record that is no index header do.
TEST(ExtHtreeNode, EntriesShapedLikeARecordAreNoName) {
  const std::string img = fixture("ext_htree", "levels2.img");
  auto dev = io::FileIo::open(img);
  ASSERT_TRUE(dev);
  auto sb = read_sb(**dev);
  ASSERT_TRUE(sb);
  Ext e(*sb, *dev);
  std::optional<std::vector<uint8_t>> node;
  for (auto& blk : big_blocks(e))
    if (!node && node_block(blk)) node = std::move(blk);
  ASSERT_TRUE(node) << "no interior node in /big";
  std::vector<uint8_t> b = *node;
  // Entry 0's block number at 12 reads as an inode; entry 1's hash at 16
  // as a 12-byte record with a 1-byte name of type 1, the low byte of
  // entry 1's block number at 20.
  ASSERT_NE(bytes::le32(b, 12), 0u);
  ASSERT_NE(b[20], 0);
  ASSERT_NE(b[20], '/');
  bytes::put_le32(b, 16, 0x0101000c);
  std::vector<FileEntry> out;
  e.parse_dir_block(b, 2, out, false);
  EXPECT_TRUE(out.empty()) << out.size() << " entries, first \"" << out[0].name << "\"";
  // Control: with a limit that no node of this block size has, the block
  // is a plain empty record over the block, and the same bytes are a
  // deleted name in its slack.
  bytes::put_le16(b, 8, 1000);
  out.clear();
  e.parse_dir_block(b, 2, out, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].deleted);
  EXPECT_EQ(out[0].id, bytes::le32(b, 12));
}

}  // namespace
}  // namespace quorlin::fs::ext
