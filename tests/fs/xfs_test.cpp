// The XFS reader against volumes made by mkfs.xfs: version 5 volumes filled
// through the kernel mount, version 4 ones filled from a protofile, over
// block sizes from 512 B to 64 KiB. Listings, sizes, link targets, file
// bytes and attributes are compared with what the mount (or the source
// tree) held, free space with xfs_db's freesp, the hierarchy with
// libfsxfs's fsxfsinfo; freed inodes come from xfs_db edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorlin/checksum.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/xfs/internal.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::xfs {
namespace {

using tests::fixture;
using tests::run_command;

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

std::unique_ptr<FileSystem> open_image(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev.has_value()) << path;
  if (!dev) return nullptr;
  auto fs = fs::open(*dev);
  EXPECT_TRUE(fs.has_value()) << path << ": " << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

nlohmann::json manifest(const std::string& name) {
  std::ifstream in(fixture("xfs", name + ".json"));
  return nlohmann::json::parse(in);
}

// Free extents as xfs_db lists them, adjacent ones joined, in bytes.
std::vector<fs::Run> freesp(const std::string& name, uint64_t bs, uint64_t ag_blocks) {
  std::ifstream in(fixture("xfs", name + ".freesp"));
  std::string line;
  std::getline(in, line);  // the heading
  std::vector<fs::Run> out;
  // Our free extents come from the free-space trees alone: the blocks on
  // the AG free lists, which xfs_db counts as free too, are left out.
  std::set<std::pair<uint64_t, uint64_t>> agfl;
  std::ifstream fl(fixture("xfs", name + ".agfl"));
  uint64_t ag, bno, len;
  while (fl >> ag >> bno) agfl.emplace(ag, bno);
  while (in >> ag >> bno >> len)
    if (len != 1 || !agfl.count({ag, bno})) append_run(out, (ag * ag_blocks + bno) * bs, len * bs);
  return out;
}

constexpr const char* kNeedsMount = "needs root and loop devices to mount the volumes";

struct Image {
  const char* name;
  bool mounted;      // filled through the kernel: attributes and deletions
  uint32_t block_size;
  bool v5;
  // libfsxfs 20201117 lists the whole tree (it stops on 512-byte blocks,
  // some large directory blocks and B+tree directories, and misses names
  // with 64 KiB blocks).
  bool fsxfsinfo_reads;
};
void PrintTo(const Image& i, std::ostream* os) { *os << i.name; }

constexpr Image kImages[] = {
    {"v5_4k", true, 4096, true, true},      {"v5_1k", true, 1024, true, false},
    {"v5_2k", true, 2048, true, false},     {"v5_64k", true, 65536, true, false},
    {"v4_4k", false, 4096, false, true},    {"v4_512", false, 512, false, false},
    {"v4_ftype", false, 8192, false, true}, {"v5_proto", false, 4096, true, false},
    {"v5_sect4k", false, 8192, true, false},
};

class XfsImage : public ::testing::TestWithParam<Image> {
 protected:
  void SetUp() override {
    if (GetParam().mounted && !tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  }
  std::string img() const { return fixture("xfs", std::string(GetParam().name) + ".img"); }
};

// Every path of the mount (or the source tree) with its type, size, link
// target, bytes and attributes; nothing more among the live entries.
TEST_P(XfsImage, TreeBytesAndAttributesMatchTheMount) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->kind(), FsKind::Xfs);
  EXPECT_EQ(fs->block_size(), GetParam().block_size);
  auto want = manifest(GetParam().name);
  auto got = tests::tree_by_path(*fs, fs->root());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [path, m] : want.items()) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end());
    const FileEntry& e = it->second;
    EXPECT_EQ(e.mode, m["mode"].get<uint32_t>() & 0xFFFF);
    std::string type = m["type"];
    EXPECT_EQ(e.is_dir, type == "dir");
    if (type == "link") {
      EXPECT_EQ(e.link.value_or("<none>"), m["link"].get<std::string>());
    } else if (type == "file") {
      EXPECT_EQ(e.size, m["size"].get<uint64_t>());
      auto data = tests::read_bytes(*fs, e);
      EXPECT_EQ(hex(crypto::sha256(data)), m["sha256"].get<std::string>());
    }
    if (m.contains("xattrs")) {
      auto attrs = fs->xattrs(e);
      ASSERT_TRUE(attrs.has_value());
      std::map<std::string, std::string> have;
      for (const auto& [k, v] : *attrs) have[k] = hex(v);
      std::map<std::string, std::string> expect;
      for (const auto& [k, v] : m["xattrs"].items()) expect[k] = v.get<std::string>();
      EXPECT_EQ(have, expect);
    }
  }
}

TEST_P(XfsImage, FreeExtentsEqualXfsDbFreesp) {
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  auto* x = dynamic_cast<Xfs*>(fs.get());
  ASSERT_TRUE(x);
  auto free = fs->free_extents();
  ASSERT_TRUE(free.has_value());
  const Geometry& g = x->geometry();
  auto want = freesp(GetParam().name, g.block_size, g.ag_blocks);
  EXPECT_EQ(*free, want);
  auto usage = fs->usage();
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->first, g.data_blocks);
  uint64_t free_blocks = 0;
  for (const auto& r : want) free_blocks += r.length / g.block_size;
  // The AG free lists count as free too: a few blocks an AG.
  EXPECT_LE(usage->second, g.data_blocks - free_blocks);
  EXPECT_GE(usage->second + 16 * g.ag_count, g.data_blocks - free_blocks);
}

// libfsxfs's own walk of the hierarchy names the same paths. On the
// volumes it cannot walk whole it stops or skips folders it cannot read:
// every path it lists is ours too, and the output says how many it missed.
TEST_P(XfsImage, HierarchyMatchesFsxfsinfo) {
  const bool whole = GetParam().fsxfsinfo_reads;
  auto fs = open_image(img());
  ASSERT_TRUE(fs);
  int status = 0;
  std::istringstream in(run_command("fsxfsinfo -H " + sh_quote(img()) + " 2>/dev/null", &status));
  ASSERT_NE(status, 127) << "fsxfsinfo missing: install the Debian package libfsxfs-utils (./run deps)";
  if (whole) {
    ASSERT_EQ(status, 0);
  }
  std::set<std::string> theirs;
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "/") started = true;
    else if (started && line.size() > 1 && line[0] == '/') theirs.insert(line.substr(1));
  }
  auto got = tests::tree_by_path(*fs, fs->root());
  std::set<std::string> ours;
  for (const auto& [p, e] : got) ours.insert(p);
  std::vector<std::string> only_ours, only_theirs;
  std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(only_ours));
  std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(only_theirs));
  EXPECT_TRUE(only_theirs.empty()) << only_theirs.size() << " only theirs, first " << only_theirs.front();
  if (whole) {
    EXPECT_TRUE(only_ours.empty()) << only_ours.size() << " only ours, first " << only_ours.front();
  } else {
    std::cout << "fsxfsinfo listed " << theirs.size() << " of our " << ours.size() << " paths (exit status " << status
              << "); the others are not compared\n";
  }
}

// The first sector of a real volume, edited, alone on a small device.
std::shared_ptr<io::MemIo> sb_device(const std::string& name, const std::function<void(std::vector<uint8_t>&)>& edit) {
  std::ifstream in(fixture("xfs", name + ".img"), std::ios::binary);
  std::vector<uint8_t> head(65536);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  edit(head);
  return std::make_shared<io::MemIo>(std::move(head));
}

void set_crc(std::vector<uint8_t>& b, size_t len) {
  bytes::put_le32(b, 224, 0);
  bytes::put_le32(b, 224, checksum::crc32c(std::span(b).first(len)));
}

// A folder's inodes are read through reads of whole inode blocks and each
// once, not one read per entry (twice, with its runs): a folder of 600 or
// 5,000 entries (mkfs.xfs -p) is listed with a small fraction of that.
TEST(XfsListing, ReadsEachInodeBlockNotEachInode) {
  struct Case {
    const char* image;
    const char* folder;
    size_t entries;
  };
  constexpr Case kCases[] = {{"v4_4k", "leaf", 600}, {"v4_ftype", "node", 5000}, {"v5_proto", "node", 5000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    auto got = tests::listing_reads(fixture("xfs", std::string(c.image) + ".img"), c.folder);
    EXPECT_EQ(got.entries, c.entries);
    EXPECT_LT(got.reads, c.entries / 4);
  }
}

TEST(XfsSuper, RecognitionFollowsVersionAndChecksum) {
  struct Case {
    const char* image;
    std::function<void(std::vector<uint8_t>&)> edit;
    bool recognised;
  };
  const Case cases[] = {
      {"v4_4k", [](auto&) {}, true},
      {"v5_proto", [](auto&) {}, true},
      // No checksum on version 4: a damaged field at 224 is accepted.
      {"v4_4k", [](auto& b) { b[225] ^= 0xFF; }, true},
      {"v5_proto", [](auto& b) { b[225] ^= 0xFF; }, false},
      // The checksum covers the whole sector, not only its first 512 bytes.
      {"v5_sect4k", [](auto& b) { b[3000] ^= 1; }, false},
      {"v5_sect4k", [](auto& b) { b[3000] ^= 1; set_crc(b, 512); }, false},
      {"v5_sect4k", [](auto& b) { b[3000] ^= 1; set_crc(b, 4096); }, true},
      {"v4_4k", [](auto& b) { b[0] = 'Y'; }, false},
      {"v4_4k", [](auto& b) { bytes::put_be32(b, 4, 3000); }, false},         // block size
      {"v4_4k", [](auto& b) { bytes::put_be32(b, 88, 0); }, false},           // AG count
      {"v4_4k", [](auto& b) { bytes::put_be16(b, 102, 65535); }, false},      // sector size
      {"v4_4k", [](auto& b) { bytes::put_be64(b, 8, ~uint64_t(0)); }, true},  // size saturates
  };
  for (const Case& c : cases) {
    auto dev = sb_device(c.image, c.edit);
    auto r = recognize(*dev);
    EXPECT_EQ(r.has_value(), c.recognised) << c.image;
  }
  auto huge = recognize(*sb_device("v4_4k", [](auto& b) { bytes::put_be64(b, 8, ~uint64_t(0)); }));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->size, ~uint64_t(0));
}

TEST(XfsSuper, PropertiesAndLabel) {
  auto dev = sb_device("v5_proto", [](auto& b) {
    std::memcpy(&b[108], "backup  \0\0\0\0", 12);
    set_crc(b, 512);
  });
  auto r = recognize(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label, "backup");
  EXPECT_EQ(r->kind, FsKind::Xfs);
  ASSERT_EQ(r->props.size(), 1u);
  const auto& g = r->props[0];
  EXPECT_EQ(g.title, "XFS Information");
  std::vector<std::string> labels;
  for (const auto& row : g.rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Block Size", "Sector Size", "Blocks Per Volume", "Allocation Groups",
                                              "AG Size", "INode Size", "INode Format Tag", "Unique Filesystem ID",
                                              "Volume Name", "Volume Size"}));
  std::string uuid = run_command("xfs_db -r -c 'sb 0' -c 'print uuid' " + sh_quote(fixture("xfs", "v5_proto.img")));
  std::string want = uuid.substr(uuid.find("= ") + 2, 36);
  for (auto& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(g.rows[7].value, want);
  EXPECT_EQ(g.rows[8].value, "backup");
  EXPECT_EQ(g.rows[0].value, "4096");
}

TEST(XfsSuper, SixtyFourKBlocksWithSmallInodesAreRecognisedNotOpened) {
  auto dev = io::FileIo::open(fixture("xfs", "v4_64k_256.img"));
  ASSERT_TRUE(dev);
  EXPECT_TRUE(fs::recognize(**dev));
  auto opened = fs::open(*dev);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "not an XFS volume");
}

TEST(XfsSuper, DirtyLogGivesNoFreeExtentsButUsage) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  auto fs = open_image(fixture("xfs", "dirty.img"));
  ASSERT_TRUE(fs);
  EXPECT_FALSE(fs->free_extents());
  EXPECT_TRUE(fs->usage());
  // The new files are only in the log yet: the root on disk is as mkfs
  // left it.
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(XfsSuper, StreamsAndFilesThatAreNotFolders) {
  auto fs = open_image(fixture("xfs", "v5_proto.img"));
  ASSERT_TRUE(fs);
  auto got = tests::tree_by_path(*fs, fs->root());
  const FileEntry& hello = got.at("hello.txt");
  std::vector<uint8_t> buf(16);
  auto s = fs->read_stream(hello, "x", 0, buf);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "named streams not supported");
  auto l = fs->list(hello.id);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(l.error().message, "not a directory");
  auto far = fs->list(~uint64_t(0) >> 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "inode number out of range");
  // Reads at and past the end, and a buffer larger than the rest.
  EXPECT_EQ(*fs->read(hello, hello.size, buf), 0u);
  EXPECT_EQ(*fs->read(hello, 4, buf), hello.size - 4);
}

// Sparse and preallocated files read zeros in their holes and unwritten
// extents; the punched and interleaved files are B+tree-mapped.
TEST(XfsFiles, HolesUnwrittenAndFragmentedFiles) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  for (const char* name : {"v5_4k", "v5_1k", "v5_64k"}) {
    SCOPED_TRACE(name);
    auto fs = open_image(fixture("xfs", std::string(name) + ".img"));
    ASSERT_TRUE(fs);
    auto* x = dynamic_cast<Xfs*>(fs.get());
    auto got = tests::tree_by_path(*fs, fs->root());
    for (const char* f : {"punched.bin", "frag_a.bin", "frag_b.bin"}) {
      auto ino = x->inode(got.at(f).id);
      ASSERT_TRUE(ino);
      EXPECT_EQ(ino->dformat, kFmtBtree) << f;
      EXPECT_GE(x->runs(*ino, false).size(), 150u) << f;
    }
    auto pre = x->inode(got.at("prealloc.bin").id);
    ASSERT_TRUE(pre);
    uint64_t mapped = 0;
    for (const xfs::Run& r : x->runs(*pre, false)) mapped += r.count * x->geometry().block_size;
    EXPECT_LT(mapped, pre->size);  // the unwritten part is not mapped
  }
}

// Deleted names in directory blocks, and freed inodes brought back.
TEST(XfsDeleted, DeletedNamesStayInTheirBlocks) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  for (const char* name : {"v5_4k", "v5_1k", "v5_2k", "v5_64k"}) {
    SCOPED_TRACE(name);
    auto fs = open_image(fixture("xfs", std::string(name) + ".img"));
    ASSERT_TRUE(fs);
    auto got = tests::tree_by_path(*fs, fs->root(), {.deleted = true, .into_deleted = false});
    // Inline folders keep no deleted names: with 1 KiB inodes the root is
    // one of them.
    auto root = dynamic_cast<Xfs*>(fs.get())->inode(fs->root());
    ASSERT_TRUE(root);
    // Six neighbouring names removed in turn: one free region, each of
    // its entries still whole but for the region's marks.
    std::vector<std::string> names{"blk/gone_in_block.txt"};
    const auto run = [](int i) {
      return "run/a_name_long_enough_for_a_folder_block_" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
    };
    for (int i = 3; i < 9; ++i) names.push_back(run(i));
    if (root->dformat != kFmtLocal) names.insert(names.end(), {"root_gone.bin", "gone"});
    else EXPECT_FALSE(got.count("root_gone.bin"));
    for (const std::string& p : names) {
      auto it = got.find(p);
      ASSERT_NE(it, got.end()) << p;
      EXPECT_TRUE(it->second.deleted) << p;
    }
    // The freed inode keeps nothing to read, but the name says a folder.
    if (got.count("gone")) {
      EXPECT_TRUE(got.at("gone").is_dir);
    }
    for (int i : {0, 1, 2, 9, 10, 29}) {
      ASSERT_TRUE(got.count(run(i))) << run(i);
      EXPECT_FALSE(got.at(run(i)).deleted) << run(i);
    }
  }
}

// A deleted file's inode taken since by a new folder: the deleted name is a
// file with none of the folder's fields, and the folder's files keep their
// own paths in a walk that goes into deleted folders too.
TEST(XfsDeleted, DeletedNameOfAReusedInodeIsNoFolder) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  auto fs = open_image(fixture("xfs_reused", "reused.img"));
  ASSERT_TRUE(fs);
  const uint64_t ino = std::stoull(tests::slurp_file(fixture("xfs_reused", "reused.ino")));
  auto all = tests::tree_by_path(*fs, fs->root(), {.deleted = true, .into_deleted = true});
  ASSERT_TRUE(all.count("fill/f07"));
  const FileEntry& gone = all.at("fill/f07");
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.id, ino);
  EXPECT_FALSE(gone.is_dir);
  EXPECT_EQ(gone.mode, 0);
  EXPECT_TRUE(gone.runs.empty());
  ASSERT_TRUE(all.count("zz_new/kept.txt"));
  EXPECT_FALSE(all.at("zz_new/kept.txt").deleted);
  EXPECT_EQ(all.at("zz_new").id, ino);
  EXPECT_TRUE(all.at("zz_new").is_dir);
  for (const auto& [path, e] : all) EXPECT_FALSE(path.starts_with("fill/f07/")) << path;
  // A folder moved out of "fill" is listed under its new name, however early
  // the walk meets its old, deleted name.
  ASSERT_TRUE(all.count("moved/inside.txt"));
  EXPECT_FALSE(all.at("moved/inside.txt").deleted);
  for (const auto& [path, e] : all) EXPECT_FALSE(path.starts_with("fill/sub/")) << path;
  // The other names of that folder are all live, and all in place.
  auto live = tests::tree_by_path(*fs, fs->root());
  for (int i = 0; i < 40; ++i) {
    std::string p = fmt::format("fill/f{:02d}", i);
    EXPECT_EQ(live.count(p), i == 7 ? 0u : 1u) << p;
  }
}

TEST(XfsDeleted, FreedInodesComeBackFromTheirExtents) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  auto fs = open_image(fixture("xfs", "freed.img"));
  ASSERT_TRUE(fs);
  std::istringstream ids(file_bytes(fixture("xfs", "freed.inodes")).empty()
                             ? std::string()
                             : [] {
                                 auto b = file_bytes(fixture("xfs", "freed.inodes"));
                                 return std::string(b.begin(), b.end());
                               }());
  uint64_t a = 0, frag = 0, named = 0;
  ids >> a >> frag >> named;
  auto lost = fs->orphans([](uint64_t, uint64_t) { return true; });
  std::map<uint64_t, FileEntry> by_id;
  for (const auto& e : lost) by_id[e.id] = e;
  ASSERT_EQ(lost.size(), 2u);
  ASSERT_TRUE(by_id.count(a) && by_id.count(frag));
  EXPECT_EQ(by_id[a].name, fmt::format("$$$FileItem{}", a));
  EXPECT_EQ(by_id[a].parent, kLostFiles);
  EXPECT_TRUE(by_id[a].deleted);
  // The size is the mapped blocks: 20000 bytes in 4 KiB blocks.
  EXPECT_EQ(by_id[a].size, 20480u);
  auto data = tests::read_bytes(*fs, by_id[a]);
  auto orig = file_bytes(fixture("xfs", "orig_freed_a.bin"));
  ASSERT_GE(data.size(), orig.size());
  EXPECT_TRUE(std::equal(orig.begin(), orig.end(), data.begin()));
  // A B+tree-mapped file: truncation rewrote part of its tree before the
  // blocks were freed, so only what the tree still maps comes back, and
  // every block of that is the original's.
  auto* x = dynamic_cast<Xfs*>(fs.get());
  auto ino = x->inode(frag);
  ASSERT_TRUE(ino);
  EXPECT_NE(ino->override_format, 0);
  auto runs = x->runs(*ino, false);
  auto fdata = tests::read_bytes(*fs, by_id[frag]);
  auto forig = file_bytes(fixture("xfs", "orig_freed_frag.bin"));
  uint64_t bs = x->geometry().block_size, matched = 0;
  for (const xfs::Run& r : runs)
    for (uint64_t b = r.file_block; b < r.file_block + r.count && (b + 1) * bs <= forig.size(); ++b, ++matched)
      EXPECT_TRUE(std::equal(forig.begin() + b * bs, forig.begin() + (b + 1) * bs, fdata.begin() + b * bs)) << b;
  EXPECT_GE(matched, 100u);
  // A freed inode still named by its folder is listed there, resized to
  // its blocks, and is not repeated among the orphans.
  auto got = tests::tree_by_path(*fs, fs->root());
  const FileEntry& n = got.at("keep/named.bin");
  EXPECT_EQ(n.id, named);
  EXPECT_EQ(n.mode, 0u);
  EXPECT_EQ(n.size, 12288u);
  auto ndata = tests::read_bytes(*fs, n);
  auto norig = file_bytes(fixture("xfs", "orig_freed_named.bin"));
  EXPECT_TRUE(std::equal(norig.begin(), norig.end(), ndata.begin()));
}

TEST(XfsDeleted, ProgressCanStopTheSearch) {
  if (!tests::can_use_loop_devices()) GTEST_SKIP() << kNeedsMount;
  auto fs = open_image(fixture("xfs", "freed.img"));
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return false; }).empty());
  // Stopping before AG 1 keeps what AG 0 gave: both freed files live there.
  auto some = fs->orphans([](uint64_t done, uint64_t) { return done < 1; });
  EXPECT_EQ(some.size(), 2u);
}

// A version 3 inode of 512 bytes with the given core fields.
std::vector<uint8_t> raw_inode(uint16_t mode, uint8_t format, bool bigtime) {
  std::vector<uint8_t> raw(512);
  raw[0] = 'I';
  raw[1] = 'N';
  bytes::put_be16(raw, 2, mode);
  raw[4] = 3;
  raw[5] = format;
  if (bigtime) raw[127] = 0x08;
  return raw;
}

// One 16-byte extent record.
void put_rec(std::vector<uint8_t>& raw, uint64_t at, uint64_t file_block, uint64_t start, uint64_t count,
             bool unwritten = false) {
  uint64_t w0 = (unwritten ? uint64_t(1) << 63 : 0) | file_block << 9 | start >> 43;
  uint64_t w1 = (start << 21) | count;
  bytes::put_be64(raw, at, w0);
  bytes::put_be64(raw, at + 8, w1);
}

TEST(XfsInode, Timestamps) {
  struct Case {
    bool bigtime;
    uint64_t big;
    uint32_t secs, nanos;
    std::optional<Time> want;
  };
  constexpr uint64_t kEpoch = (uint64_t(1) << 31) * 1'000'000'000;
  const Case cases[] = {
      {false, 0, 0, 0, std::nullopt},
      {false, 0, 0xFFFFFFFF, 5, Time{-1, 5}},
      {false, 0, 10, 2'000'000'000, Time{10, 999'999'999}},
      {true, kEpoch, 0, 0, std::nullopt},  // 1970 exactly: absent
      {true, kEpoch + 1'500'000'000, 0, 0, Time{1, 500'000'000}},
      {true, 0, 0, 0, Time{-(int64_t(1) << 31), 0}},
  };
  for (const Case& c : cases) {
    auto raw = raw_inode(0x81A4, kFmtExtents, c.bigtime);
    if (c.bigtime) bytes::put_be64(raw, 40, c.big);
    else {
      bytes::put_be32(raw, 40, c.secs);
      bytes::put_be32(raw, 44, c.nanos);
    }
    auto ino = Inode::parse(raw);
    ASSERT_TRUE(ino);
    EXPECT_EQ(ino->time(40), c.want) << c.big << " " << c.secs;
  }
  EXPECT_FALSE(Inode::parse(std::vector<uint8_t>(100, 'I')));
  auto not_inode = raw_inode(0, 2, false);
  not_inode[1] = 'X';
  EXPECT_FALSE(Inode::parse(not_inode));
}

// Extent records and the extent maps of freed inodes, on a real geometry.
TEST(XfsInode, ExtentRecordsAndResurrection) {
  auto fs = open_image(fixture("xfs", "v5_proto.img"));
  ASSERT_TRUE(fs);
  auto* x = dynamic_cast<Xfs*>(fs.get());
  const Geometry& g = x->geometry();
  uint64_t ag1 = uint64_t(1) << g.agblklog;  // block 0 of AG 1 in AG form
  struct Case {
    const char* what;
    std::vector<std::array<uint64_t, 4>> recs;  // file block, start, count, unwritten
    uint16_t mode;
    uint64_t nextents;
    std::vector<xfs::Run> want;
  };
  const Case cases[] = {
      {"live list", {{0, 100, 2, 0}, {2, ag1 + 5, 3, 0}}, 0x81A4, 2,
       {{0, 100, 2}, {2, g.ag_blocks + 5, 3}}},
      {"unwritten, empty and out-of-range records dropped",
       {{0, 100, 2, 1}, {2, 200, 0, 0}, {4, g.ag_count * ag1, 1, 0}, {6, 300, 1, 0}}, 0x81A4, 4, {{6, 300, 1}}},
      {"count limits the records", {{0, 100, 2, 0}, {2, 200, 2, 0}}, 0x81A4, 1, {{0, 100, 2}}},
      {"freed: records kept", {{0, 100, 2, 0}, {2, 200, 3, 0}}, 0, 0, {{0, 100, 2}, {2, 200, 3}}},
      {"freed: first unwritten", {{0, 100, 2, 1}, {2, 200, 3, 0}}, 0, 0, {}},
      {"freed: backwards ends the list", {{4, 100, 2, 0}, {2, 200, 3, 0}, {9, 300, 1, 0}}, 0, 0, {{4, 100, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto raw = raw_inode(c.mode, kFmtExtents, false);
    bytes::put_be32(raw, 76, uint32_t(c.nextents));
    if (c.mode != 0) bytes::put_be64(raw, 56, 4096);
    for (size_t i = 0; i < c.recs.size(); ++i)
      put_rec(raw, 176 + i * 16, c.recs[i][0], c.recs[i][1], c.recs[i][2], c.recs[i][3] != 0);
    auto ino = Inode::parse(raw);
    ASSERT_TRUE(ino);
    x->resurrect(*ino);
    EXPECT_EQ(x->runs(*ino, false), c.want);
    if (c.mode == 0 && !c.want.empty()) {
      EXPECT_EQ(ino->override_format, kFmtExtents);
      uint64_t end = c.want.back().file_block + c.want.back().count;
      EXPECT_EQ(ino->size, end * g.block_size);
    }
  }
  // A realtime file has no runs, whatever its fork holds.
  auto rt = raw_inode(0x81A4, kFmtExtents, false);
  bytes::put_be32(rt, 76, 1);
  bytes::put_be16(rt, 90, kFlagRealtime);
  put_rec(rt, 176, 0, 100, 1);
  auto rino = Inode::parse(rt);
  ASSERT_TRUE(rino);
  EXPECT_TRUE(x->runs(*rino, false).empty());
  // A freed inode claiming a B+tree root but holding a list is read as one.
  auto swapped = raw_inode(0, kFmtBtree, false);
  put_rec(swapped, 176, 0, 100, 4);
  auto sino = Inode::parse(swapped);
  ASSERT_TRUE(sino);
  x->resurrect(*sino);
  EXPECT_EQ(sino->override_format, kFmtExtents);
  EXPECT_EQ(sino->size, 4 * g.block_size);
}

TEST(XfsAttr, Names) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x0, "user.n"}, {0x1, "user.n"}, {0x2, "trusted.n"}, {0x6, "trusted.n"},
      {0x4, "security.n"}, {0x8, "parent.n"}, {0xC, "security.n"},
  };
  const uint8_t name[] = {'n'};
  for (const auto& [flags, want] : cases) EXPECT_EQ(attr_name(flags, name), want) << int(flags);
}

INSTANTIATE_TEST_SUITE_P(Images, XfsImage, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::fs::xfs
