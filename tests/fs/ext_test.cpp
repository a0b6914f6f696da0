// The ext reader against volumes made by mke2fs, e2fsck, debugfs and the
// kernel, compared with The Sleuth Kit, debugfs and dumpe2fs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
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

std::vector<uint8_t> read_all(FileSystem& fs, const FileEntry& e) {
  auto data = tests::read_all(fs, e);
  EXPECT_TRUE(data.has_value()) << e.name << ": " << (data ? "" : data.error().message);
  return data.value_or(std::vector<uint8_t>{});
}

// Every entry under a folder by path ("docs/blob.bin"), live ones only
// unless asked.
void walk(FileSystem& fs, FileId dir, const std::string& prefix, std::map<std::string, FileEntry>& out,
          bool with_deleted = false) {
  auto list = fs.list(dir);
  ASSERT_TRUE(list.has_value()) << prefix << ": " << list.error().message;
  for (const auto& e : *list) {
    if (e.deleted && !with_deleted) continue;
    std::string path = prefix + e.name;
    out[path] = e;
    if (e.is_dir && e.id != dir) walk(fs, e.id, path + "/", out, with_deleted);
  }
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
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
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
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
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
    EXPECT_TRUE(read_all(*fs, *e) == want) << e->name;
  }
  // And the sources themselves, where mke2fs kept them whole.
  EXPECT_TRUE(read_all(*fs, ours["docs/blob.bin"]) == file_bytes(tree() + "docs/blob.bin"));
  EXPECT_TRUE(read_all(*fs, ours["holes.bin"]) == file_bytes(tree() + "holes.bin"));
}

TEST_P(ExtVolume, ExtendedAttributesInInodeAndBlock) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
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
  std::map<std::string, FileEntry> before;
  walk(*fs, fs->root(), "", before, true);
  EXPECT_FALSE(before.contains("a.bin"));  // the kernel wiped the entry; the journal is not loaded yet
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());  // all reached by journal names
  std::map<std::string, FileEntry> after;
  walk(*fs, fs->root(), "", after, true);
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
    EXPECT_TRUE(read_all(*fs, e) == want) << path;
    EXPECT_FALSE(e.runs.empty()) << path;
  }
  EXPECT_TRUE(after["gone"].is_dir);
  EXPECT_FALSE(after["keep/big.bin"].deleted);
  EXPECT_TRUE(read_all(*fs, after["keep/big.bin"]) == file_bytes(dir() + "/orig_big.bin"));
}

// debugfs's logdump of the whole log, old transactions included (logdump
// stops at the first gap in sequence numbers, so only logs that never went
// round compare whole).
TEST_P(ExtDeleted, JournalCopiesMatchLogdump) {
  if (std::string(GetParam().image) == "ext4_wrap") GTEST_SKIP() << "logdump does not walk a log that went round";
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
    std::map<std::string, FileEntry> all;
    walk(*probe, probe->root(), "", all, true);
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
  EXPECT_TRUE(read_all(*fs, *a) == file_bytes(dir + "/orig_a.bin"));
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
  EXPECT_TRUE(read_all(*fs, lost[1]) == file_bytes(dir + "/lonely.bin"));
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
  EXPECT_TRUE(read_all(*fs, names["one.bin"]) == file_bytes(dir + "/one.bin"));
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
  walk(*fs, fs->root(), "", ours);
  walk(*plain, plain->root(), "", ref);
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
    EXPECT_TRUE(read_all(*fs, ours[path]) == file_bytes(out)) << path;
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

// Superblock rules over a real superblock with single fields changed.
class ExtSuperblock : public ::testing::Test {
 protected:
  void SetUp() override { image = file_bytes(tests::fixture("ext_lost", "ext2_lost.img")); }
  std::span<uint8_t> sb() { return std::span<uint8_t>(image).subspan(1024, 1024); }
  std::optional<Sb> parse() const { return read_sb(io::MemIo(image)); }
  std::string row(const Sb& s, const std::string& label) const {
    auto groups = s.props();
    for (const auto& r : groups[0].rows)
      if (r.label == label) return r.value;
    return "?";
  }
  std::vector<uint8_t> image;
};

TEST_F(ExtSuperblock, BlockSizeLimits) {
  bytes::put_le32(sb(), 0x18, 7);
  EXPECT_FALSE(parse());
  bytes::put_le32(sb(), 0x18, 6);
  auto s = parse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->block_size, 65536u);
}

TEST_F(ExtSuperblock, RevisionZeroFixesInodeSizeAndFirstInode) {
  bytes::put_le32(sb(), 0x4C, 0);
  bytes::put_le16(sb(), 0x58, 512);
  bytes::put_le32(sb(), 0x54, 40);
  auto s = parse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->inode_size, 128u);
  EXPECT_EQ(s->first_inode, 11u);
  bytes::put_le32(sb(), 0x4C, 1);
  bytes::put_le16(sb(), 0x58, 128);
  for (auto [stored, want] : {std::pair{5u, 11u}, std::pair{20u, 20u}}) {
    bytes::put_le32(sb(), 0x54, stored);
    EXPECT_EQ(parse()->first_inode, want);
  }
}

TEST_F(ExtSuperblock, DescriptorSizeAndHighHalvesFollowThe64BitFeature) {
  uint32_t incompat = bytes::le32(sb(), 0x60);
  bytes::put_le32(sb(), 0x150, 1);
  bytes::put_le16(sb(), 0xFE, 64);
  EXPECT_EQ(parse()->desc_size, 32u);
  EXPECT_LT(parse()->block_count, 1ull << 32);
  bytes::put_le32(sb(), 0x60, incompat | kIncompat64Bit);
  bytes::put_le32(sb(), 0x150, 0);
  for (auto [stored, want] : {std::pair{0, 32}, std::pair{16, 32}, std::pair{64, 64}}) {
    bytes::put_le16(sb(), 0xFE, uint16_t(stored));
    EXPECT_EQ(parse()->desc_size, want);
  }
}

TEST_F(ExtSuperblock, ImplausibleGroupsAreRefused) {
  auto ok = parse();
  ASSERT_TRUE(ok);
  bytes::put_le32(sb(), 0x28, 0);
  EXPECT_FALSE(parse());
  bytes::put_le32(sb(), 0x28, ok->inodes_per_group);
  bytes::put_le32(sb(), 0x20, 8 * ok->block_size + 1);
  EXPECT_FALSE(parse());
}

TEST_F(ExtSuperblock, PropertyTexts) {
  setenv("TZ", "UTC", 1);
  tzset();
  std::fill_n(sb().begin() + 0x78, 16, uint8_t('A'));
  bytes::put_le32(sb(), 0x48, 5);
  bytes::put_le32(sb(), 0x2C, 0);
  bytes::put_le32(sb(), 0x30, 86400);
  bytes::put_le32(sb(), 0x5C, 0x80);
  bytes::put_le32(sb(), 0x60, 0);
  bytes::put_le32(sb(), 0x64, 0);
  bytes::put_le32(sb(), 0x0C, 0xFFFFFFFF);
  auto s = parse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->label, std::string(16, 'A'));
  EXPECT_EQ(row(*s, "Creator OS"), "Unknown");
  EXPECT_EQ(row(*s, "Last Mount Time"), "");
  EXPECT_EQ(row(*s, "Last Write Time"), "1970-01-02 00:00:00");
  EXPECT_EQ(row(*s, "Features"), "");
  EXPECT_EQ(row(*s, "Used Blocks"), "0");
  EXPECT_EQ(s->kind(), FsKind::Ext2);
  sb()[0x78] = 0xC3;  // a lone lead byte
  EXPECT_EQ(parse()->label, "\xEF\xBF\xBD" + std::string(15, 'A'));
}

TEST_F(ExtSuperblock, TruncatedImageKeepsTheGroupsItHolds) {
  auto whole = parse();
  ASSERT_TRUE(whole);
  image.resize(image.size() / 2);
  auto half = parse();
  ASSERT_TRUE(half);
  uint64_t per_group = uint64_t(half->blocks_per_group) * half->block_size;
  EXPECT_EQ(half->group_count, std::min(whole->group_count, image.size() / per_group + 1));
}

TEST(ExtDescriptors, MetaGroupPlacement) {
  Sb s;
  s.block_size = 4096;
  s.desc_size = 64;
  s.blocks_per_group = 32768;
  s.incompat = kIncompatMetaBg;
  s.ro_compat = kRoSparseSuper;
  Ext e(s, std::make_shared<io::MemIo>(std::vector<uint8_t>(4096)));
  EXPECT_EQ(e.desc_offset(130), 128ull * 32768 * 4096 + 2 * 64);  // group 128 has no backup
  EXPECT_EQ(e.desc_offset(64), 64ull * 32768 * 4096);
  EXPECT_EQ(e.desc_offset(5), 4096 + 5 * 64u);  // meta group 0: group 0 has the superblock, so block 1
  s.ro_compat = 0;
  Ext plain(s, std::make_shared<io::MemIo>(std::vector<uint8_t>(4096)));
  EXPECT_EQ(plain.desc_offset(130), (128ull * 32768 + 1) * 4096 + 2 * 64);
  s.incompat = 0;
  s.first_data_block = 1;
  s.block_size = 1024;
  s.desc_size = 32;
  Ext small(s, std::make_shared<io::MemIo>(std::vector<uint8_t>(4096)));
  EXPECT_EQ(small.desc_offset(0), 2 * 1024u);
}

std::vector<uint8_t> extent_node(uint16_t depth, std::vector<std::array<uint32_t, 3>> entries) {
  std::vector<uint8_t> n(12 + 12 * entries.size());
  bytes::put_le16(n, 0, 0xF30A);
  bytes::put_le16(n, 2, uint16_t(entries.size()));
  bytes::put_le16(n, 4, uint16_t(entries.size()));
  bytes::put_le16(n, 6, depth);
  for (size_t k = 0; k < entries.size(); ++k) {
    size_t e = 12 + 12 * k;
    bytes::put_le32(n, e, entries[k][0]);
    if (depth == 0) {
      bytes::put_le16(n, e + 4, uint16_t(entries[k][1]));
      bytes::put_le32(n, e + 8, entries[k][2]);
    } else {
      bytes::put_le32(n, e + 4, entries[k][2]);
    }
  }
  return n;
}

TEST(ExtBlockMaps, ExtentsMergeSkipAndFollowChildren) {
  BlockReader none = [](uint64_t) { return std::optional<std::vector<uint8_t>>(); };
  Runs runs;
  parse_extents(extent_node(0, {{0, 8, 1000}, {8, 4, 1008}, {12, 4, 2000}, {16, 0, 5}, {20, 32769, 9}, {30, 32768, 7}}),
                5, none, runs);
  EXPECT_EQ(runs, (Runs{{0, 1000, 12}, {12, 2000, 4}, {30, 7, 32768}}));
  // A child whose magic is wrong adds nothing; a good one is followed.
  auto child = extent_node(0, {{0, 3, 50}});
  BlockReader reader = [&](uint64_t b) -> std::optional<std::vector<uint8_t>> {
    if (b == 77) return child;
    if (b == 78) return std::vector<uint8_t>(1024, 0);
    return std::nullopt;
  };
  runs.clear();
  parse_extents(extent_node(1, {{0, 0, 78}, {0, 0, 77}}), 5, reader, runs);
  EXPECT_EQ(runs, (Runs{{0, 50, 3}}));
  runs.clear();
  parse_extents(extent_node(1, {{0, 0, 77}}), 0, reader, runs);  // no depth budget left
  EXPECT_TRUE(runs.empty());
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

TEST(ExtDirectories, SlackCopiesOfLiveFilesAndRepeatsAreDropped) {
  auto e = [](const char* name, FileId id, bool deleted) {
    FileEntry f;
    f.name = name;
    f.id = id;
    f.deleted = deleted;
    return f;
  };
  std::vector<FileEntry> list = {e("a", 12, false), e("a", 12, true),  // a copy of a live record
                                 e("b", 13, true),  e("b", 13, true),  // one deleted file, found twice
                                 e("a", 14, true),                     // another file once named a
                                 e("c", 12, true),                     // the live file's old name
                                 e("d", 15, false)};
  drop_slack_copies(list);
  std::vector<std::tuple<std::string, FileId, bool>> got;
  for (const auto& f : list) got.emplace_back(f.name, f.id, f.deleted);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, FileId, bool>>{
                     {"a", 12, false}, {"b", 13, true}, {"a", 14, true}, {"c", 12, true}, {"d", 15, false}}));
}

TEST(ExtBlockMaps, OverlappingOrBackwardExtentsEndTheWalk) {
  auto leaf = extent_node(0, {{0, 3, 50}, {3, 2, 90}});
  std::vector<uint8_t> index_of_340 = extent_node(1, std::vector<std::array<uint32_t, 3>>(340, {0, 0, 77}));
  BlockReader reader = [&](uint64_t b) -> std::optional<std::vector<uint8_t>> {
    if (b == 77) return leaf;
    if (b == 78) return index_of_340;
    return std::nullopt;
  };
  struct Case {
    std::vector<uint8_t> root;
    Runs want;
  };
  const Case cases[] = {
      {extent_node(2, {{0, 0, 78}, {0, 0, 78}, {0, 0, 78}}), {{0, 50, 3}, {3, 90, 2}}},
      {extent_node(0, {{0, 4, 10}, {2, 4, 20}, {10, 1, 30}}), {{0, 10, 4}}},      // overlaps
      {extent_node(0, {{8, 4, 10}, {0, 4, 20}}), {{8, 10, 4}}},                   // goes back
      {extent_node(0, {{0, 4, 10}, {4, 4, 14}, {20, 1, 30}}), {{0, 10, 8}, {20, 30, 1}}},  // sound
  };
  for (const auto& c : cases) {
    Runs runs;
    parse_extents(c.root, 5, reader, runs);
    EXPECT_EQ(runs, c.want);
  }
}

TEST(ExtBlockMaps, IndirectBlocksAndHoles) {
  std::array<uint8_t, 60> ptrs{};
  for (uint32_t k = 0; k < 12; ++k) bytes::put_le32(ptrs, 4 * k, 100 + k);
  bytes::put_le32(ptrs, 48, 500);  // single indirect
  std::vector<uint8_t> ind(4096);
  bytes::put_le32(ind, 0, 112);
  BlockReader reader = [&](uint64_t b) -> std::optional<std::vector<uint8_t>> {
    if (b == 500) return ind;
    return std::nullopt;
  };
  Runs runs;
  parse_blockmap(ptrs, 13, 1024, reader, runs);
  EXPECT_EQ(runs, (Runs{{0, 100, 13}}));
  // A zero double-indirect pointer skips 1024 × 1024 blocks as a hole.
  std::array<uint8_t, 60> sparse{};
  bytes::put_le32(sparse, 56, 600);  // triple indirect, unreadable here
  BlockMap m{UINT64_MAX, 1024, reader, runs};
  runs.clear();
  m.walk(0, 2);
  EXPECT_EQ(m.counter, 1024u * 1024u);
  parse_blockmap(std::array<uint8_t, 60>{}, 0, 1024, reader, runs);
  EXPECT_TRUE(runs.empty());
}

TEST(ExtXattrs, NamesByIndexAndValuesInsideTheArea) {
  std::vector<uint8_t> area(128);
  auto entry = [&](size_t at, uint8_t index, const std::string& name, uint16_t voff, uint32_t vsize) {
    area[at] = uint8_t(name.size());
    area[at + 1] = index;
    bytes::put_le16(area, at + 2, voff);
    bytes::put_le32(area, at + 8, vsize);
    std::copy(name.begin(), name.end(), area.begin() + at + 16);
  };
  entry(0, 2, "x", 100, 4);
  entry(20, 1, "colour", 104, 3);
  entry(44, 6, "big", 120, 50);  // runs past the area: left out
  std::copy_n("ACL!red", 7, area.begin() + 100);
  Xattrs out;
  parse_xattrs(area, 0, [](uint32_t, uint32_t) { return std::optional<std::vector<uint8_t>>(); }, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "system.posix_acl_access");
  EXPECT_EQ(std::string(out[0].second.begin(), out[0].second.end()), "ACL!");
  EXPECT_EQ(out[1].first, "user.colour");
  EXPECT_EQ(std::string(out[1].second.begin(), out[1].second.end()), "red");
}

TEST(ExtDirectories, SlackEntriesAndTheirChecks) {
  auto dev = io::FileIo::open(tests::fixture("ext_lost", "ext2_lost.img"));
  ASSERT_TRUE(dev);
  auto s = read_sb(**dev);
  ASSERT_TRUE(s);
  Ext e(*s, *dev);
  std::vector<uint8_t> b(1024);
  auto rec = [&](size_t at, uint32_t ino, uint16_t len, const std::string& name, uint8_t type) {
    bytes::put_le32(b, at, ino);
    bytes::put_le16(b, at + 4, len);
    b[at + 6] = uint8_t(name.size());
    b[at + 7] = type;
    std::copy(name.begin(), name.end(), b.begin() + at + 8);
  };
  rec(0, 12, 32, "a", 1);
  rec(12, 15, 20, "eightchr", 1);  // intact in the slack of "a"
  rec(32, 16, 32, "b", 1);
  rec(44, 17, 20, "bad/name", 1);  // a slash: not a name
  rec(64, 0, 960, "zero", 1);      // inode 0: a deleted live record
  std::vector<FileEntry> out;
  e.parse_dir_block(b, 2, out, false);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& f : out) got.emplace_back(f.name, f.deleted);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"eightchr", true}, {"b", false}, {"zero", true}}));
  // A file type above 7 in slack is not an entry either.
  b[12 + 7] = 9;
  out.clear();
  e.parse_dir_block(b, 2, out, false);
  EXPECT_EQ(out.size(), 3u);
  // A record length below 8 ends the block.
  bytes::put_le16(b, 4, 4);
  out.clear();
  e.parse_dir_block(b, 2, out, false);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorlin::fs::ext
