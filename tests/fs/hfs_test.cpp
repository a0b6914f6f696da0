// The HFS reader against real volumes: HFS+ discs made by xorriso (bare and
// inside their Apple partition map), HFS+ volumes made by macOS (the shared
// test data), classic HFS volumes made by hfsutils with removed files, and
// copies whose catalog must be rebuilt from its nodes. Listings and bytes
// are compared with The Sleuth Kit (fls/icat), hfsutils and the trees the
// tools were given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/hfs/internal.hpp"
#include "quorlin/partition.hpp"
#include "tests/fs/hfs_util.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::hfs {
namespace {

using namespace hfs_test;
using tests::fixture;
using tests::run_command;
namespace stdfs = std::filesystem;

const std::string kShared = "/work/shared/testdata/dfvfs/";

// fls -r -p: path -> (inode, is a regular file) of every allocated entry,
// without the special files.
std::map<std::string, std::pair<uint64_t, bool>> fls_tree(const std::string& img) {
  std::map<std::string, std::pair<uint64_t, bool>> out;
  int status = 0;
  std::istringstream in(run_command("fls -f hfs -r -p " + sh_quote(img), &status));
  EXPECT_EQ(status, 0) << "fls failed on " << img << " (package sleuthkit)";
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string meta = line.substr(0, tab), path = line.substr(tab + 1);
    if (meta.find('*') != std::string::npos) continue;
    auto sp = meta.rfind(' ');
    uint64_t inode = std::stoull(meta.substr(sp + 1, meta.size() - sp - 2));
    if (inode < 16) continue;
    out[path] = {inode, meta.starts_with("r/r")};
  }
  return out;
}

// Our names as fls prints them: control characters become '^'.
std::string tsk_name(const std::string& s) {
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20) ? '^' : c;
  return out;
}

struct Peer {
  const char* name;
  std::string (*path)();
  uint64_t files_at_least;
};

const Peer kPeers[] = {
    {"xorriso", [] { return fixture("hfs", "hfsplus.img"); }, 400},
    {"xorriso, 512-byte blocks", [] { return fixture("hfs", "hfsplus_512.img"); }, 400},
    {"xorriso, 512-byte map blocks", [] { return fixture("hfs", "hfsplus_2048.img"); }, 400},
    {"macos", [] { return kShared + "hfsplus.raw"; }, 6},
    {"dmg", [] { return fixture("hfs", "dmg_hfsplus.img"); }, 4},
};

// Every live path, size and byte agrees with The Sleuth Kit.
TEST(HfsPeers, ListingAndBytesAgreeWithSleuthKit) {
  for (const Peer& p : kPeers) {
    SCOPED_TRACE(p.name);
    std::string img = p.path();
    auto fs = open_image(img);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->kind(), FsKind::HfsPlus);
    std::map<std::string, FileEntry> ours;
    walk(*fs, fs->root(), "", ours);
    std::map<std::string, FileEntry> by_tsk;
    for (auto& [path, e] : ours) by_tsk[tsk_name(path)] = e;
    auto theirs = fls_tree(img);
    uint64_t files = 0;
    for (const auto& [path, info] : theirs) {
      SCOPED_TRACE(path);
      auto it = by_tsk.find(path);
      ASSERT_NE(it, by_tsk.end());
      if (!info.second) continue;
      ++files;
      auto text = run_command("icat -f hfs " + sh_quote(img) + " " + std::to_string(info.first));
      std::vector<uint8_t> want(text.begin(), text.end());
      auto got = read_all(*fs, it->second);
      EXPECT_EQ(got.size(), it->second.size);
      EXPECT_TRUE(got == want) << "sizes " << got.size() << " / " << want.size();
    }
    EXPECT_EQ(theirs.size(), by_tsk.size());
    EXPECT_GE(files, p.files_at_least);
  }
}

// The macOS volumes' trees as libyal's fshfsinfo lists them (it shows a
// carriage return as "\x0d" and a NUL as U+2400).
TEST(HfsPeers, TreeAgreesWithFshfsinfo) {
  for (const std::string& img : {kShared + "hfsplus.raw", fixture("hfs", "dmg_hfsplus.img")}) {
    SCOPED_TRACE(img);
    int status = 0;
    std::istringstream in(run_command("fshfsinfo -H " + sh_quote(img), &status));
    ASSERT_EQ(status, 0) << "fshfsinfo failed (package libfshfs-utils)";
    std::set<std::string> theirs;
    for (std::string line; std::getline(in, line);)
      if (line.size() > 1 && line[0] == '/') theirs.insert(line.substr(1));
    auto fs = open_image(img);
    ASSERT_TRUE(fs);
    std::map<std::string, FileEntry> ours;
    walk(*fs, fs->root(), "", ours);
    std::set<std::string> mine;
    for (const auto& [path, e] : ours) {
      std::string shown;
      for (char c : path)
        shown += c == '\r' ? std::string("\\x0d") : c == '\0' ? std::string("\u2400") : std::string(1, c);
      mine.insert(shown);
    }
    EXPECT_EQ(mine, theirs);
  }
}

// The xorriso disc against the tree it was made from: hard links read as
// their target, symbolic links carry their target text, deep folders and
// the big file come through.
TEST(HfsXorriso, AgreesWithItsSourceTree) {
  auto dir = tests::fixture_dir("hfs");
  auto fs = open_image(dir + "/hfsplus.img");
  ASSERT_TRUE(fs);
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
  // "docs/a:b.txt" is stored with a '/' for its ':' and lists as written.
  for (const char* f : {"hello.txt", "empty.txt", "big.bin", "docs/blob.bin", "docs/sub/small.dat",
                        "links/target.bin", "links/second_name.bin", "docs/third_name.bin", "docs/a:b.txt"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(ours.count(f));
    EXPECT_EQ(read_all(*fs, ours[f]), file_bytes(dir + "/tree/" + f));
  }
  std::string deep = "deep";
  for (int i = 1; i <= 30; ++i) deep += fmt_level(i);
  ASSERT_TRUE(ours.count(deep + "/leaf.txt"));
  EXPECT_EQ(read_all(*fs, ours[deep + "/leaf.txt"]), file_bytes(dir + "/tree/" + deep + "/leaf.txt"));
  ASSERT_TRUE(ours.count("links/to_hello"));
  EXPECT_EQ(ours["links/to_hello"].link, "hello.txt");
  EXPECT_EQ(ours["links/to_sub"].link, "../docs/sub");
  EXPECT_EQ(ours["many"].is_dir, true);
  size_t many = 0;
  for (const auto& [path, e] : ours) many += path.starts_with("many/");
  EXPECT_EQ(many, 400u);
  // Names are as stored: HFS+ keeps them decomposed.
  EXPECT_TRUE(ours.count("docs/cafe\u0301-u\u0308ni\u0308c\u00f8de\u0301.txt"));
  ASSERT_TRUE(ours.count("hello.txt"));
  EXPECT_EQ(ours["hello.txt"].modified, (Time{1614834367, 0}));
  EXPECT_EQ(fs->label(), "QUORLIN_HFS");
}

// The disc as xorriso wrote it: HFS+ found through the Apple partition map.
TEST(HfsXorriso, ListsInsideItsApplePartitionMap) {
  for (const char* disc : {"hfsplus.iso", "hfsplus_512.iso", "hfsplus_2048.iso"}) {
    SCOPED_TRACE(disc);
    auto dev = io::FileIo::open(fixture("hfs", disc));
    ASSERT_TRUE(dev);
    auto layout = partition::parse(**dev);
    ASSERT_EQ(layout.scheme, partition::Scheme::Apm);
    const partition::PartitionInfo* hfs = nullptr;
    for (const auto& p : layout.partitions)
      if (p.type.find("Apple_HFS") != std::string::npos) hfs = &p;
    ASSERT_NE(hfs, nullptr);
    auto slice = io::SliceIo::make(*dev, hfs->offset, hfs->size, "hfs");
    auto rec = fs::recognize(*slice);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, FsKind::HfsPlus);
    auto fs = fs::open(slice);
    ASSERT_TRUE(fs);
    std::map<std::string, FileEntry> ours;
    walk(**fs, (*fs)->root(), "", ours);
    EXPECT_EQ(ours.size(), 451u);
    EXPECT_EQ(read_all(**fs, ours["big.bin"]), file_bytes(tests::fixture_dir("hfs") + "/tree/big.bin"));
  }
}

// A device whose reads fail where they touch [bad, bad + length).
class FailingIo final : public io::BlockIo {
 public:
  FailingIo(io::Device inner, uint64_t bad, uint64_t length) : inner_(std::move(inner)), bad_(bad), len_(length) {}
  uint64_t size() const override { return inner_->size(); }
  uint32_t sector_size() const override { return inner_->sector_size(); }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
    if (offset < bad_ + len_ && offset + buffer.size() > bad_) return fail(ErrorKind::Other, "unreadable sector");
    return inner_->read_at(offset, buffer);
  }
  std::string name() const override { return "failing"; }

 private:
  io::Device inner_;
  uint64_t bad_, len_;
};

const FileEntry* named(const std::vector<FileEntry>& list, const std::string& name, bool deleted = false) {
  for (const auto& e : list)
    if (e.name == name && e.deleted == deleted) return &e;
  return nullptr;
}

// A file copied out of a classic HFS volume by hfsutils.
std::vector<uint8_t> hcopy_out(const std::string& img, const std::string& mac_path) {
  auto home = stdfs::temp_directory_path() / fmt::format("hfs-hcopy-{}", ::getpid());
  stdfs::create_directories(home);
  std::string h = "HOME=" + sh_quote(home.string()) + " ";
  std::string out = (home / "out.bin").string();
  int status = 0;
  run_command(h + "hmount " + sh_quote(img) + " >/dev/null && " + h + "hcopy -r " + sh_quote(mac_path) + " " +
                  sh_quote(out) + " && " + h + "humount >/dev/null",
              &status);
  EXPECT_EQ(status, 0) << "hcopy failed (package hfsutils)";
  auto bytes = file_bytes(out);
  stdfs::remove_all(home);
  return bytes;
}

// Classic HFS from hfsutils: names in Mac OS Roman, bytes as hcopy gives
// them, removed files back under their folders.
TEST(HfsClassic, ListsReadsAndFindsRemovedFiles) {
  auto dir = tests::fixture_dir("hfs");
  std::string img = dir + "/classic.img";
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->kind(), FsKind::Hfs);
  EXPECT_EQ(fs->label(), "Classic Vol");
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
  std::vector<std::string> paths;
  for (const auto& [p, e] : ours) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"Docs", "Docs/Inner", "Docs/Inner/small.dat", "Docs/blob.bin",
                                             "Docs/caf\u00e9.txt", "Read Me"}));
  const std::pair<const char*, const char*> files[] = {{"Read Me", ":Read Me"},
                                                       {"Docs/blob.bin", ":Docs:blob.bin"},
                                                       {"Docs/Inner/small.dat", ":Docs:Inner:small.dat"}};
  for (const auto& [path, mac] : files) {
    SCOPED_TRACE(path);
    auto got = read_all(*fs, ours[path]);
    EXPECT_EQ(got, hcopy_out(img, mac));
    EXPECT_EQ(got.size(), ours[path].size);
  }
  EXPECT_EQ(read_all(*fs, ours["Docs/caf\u00e9.txt"]), file_bytes(dir + "/caf.txt"));

  auto docs = fs->list(ours["Docs"].id);
  ASSERT_TRUE(docs);
  const FileEntry* removed = named(*docs, "removed.bin", true);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(read_all(*fs, *removed), file_bytes(dir + "/removed.bin"));
  // The removed folder's own record is gone; its files come back as
  // orphans, each with its bytes.
  size_t found = 0;
  for (const auto& e : fs->orphans({})) {
    if (!e.name.starts_with("gone file, long name #")) continue;
    ++found;
    EXPECT_TRUE(e.deleted);
    EXPECT_EQ(read_all(*fs, e), file_bytes(dir + "/gone" + e.name.substr(22) + ".bin")) << e.name;
  }
  EXPECT_GE(found, 4u);
}

// A slash is a plain character of an HFS name (the Mac's paths were split
// at ':'): hcopy's "a/b.txt" lists as "a:b.txt", one path component.
TEST(HfsClassic, SlashInANameListsAsAColon) {
  auto dir = tests::fixture_dir("hfs");
  const std::string img = dir + "/names.img";
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  auto root = fs->list(fs->root());
  ASSERT_TRUE(root) << root.error().message;
  const FileEntry* e = named(*root, "a:b.txt", false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(read_all(*fs, *e), hcopy_out(img, ":a/b.txt"));
  EXPECT_EQ(read_all(*fs, *e), file_bytes(dir + "/caf.txt"));
}

// A file scattered over freed gaps keeps its later extents in the extents
// overflow tree.
TEST(HfsClassic, ReadsExtentsFromTheOverflowTree) {
  auto dir = tests::fixture_dir("hfs");
  std::string img = dir + "/fragmented.img";
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  auto root = fs->list(fs->root());
  ASSERT_TRUE(root);
  const FileEntry* f = named(*root, "scattered.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_GT(f->runs.size(), 3u);
  EXPECT_EQ(read_all(*fs, *f), file_bytes(dir + "/scattered.bin"));
  EXPECT_EQ(read_all(*fs, *f), hcopy_out(img, ":scattered.bin"));
  const FileEntry* fill = named(*root, "Fill");
  ASSERT_NE(fill, nullptr);
  auto pieces = fs->list(fill->id);
  ASSERT_TRUE(pieces);
  size_t live = 0, removed = 0;
  for (const auto& e : *pieces) (e.deleted ? removed : live)++;
  auto count = file_bytes(dir + "/pieces.count");
  EXPECT_EQ(live, std::stoul(std::string(count.begin(), count.end())) / 2);
  EXPECT_GT(removed, 0u);
}

// usage and free space agree with the allocation bitmap and the header.
// A volume header whose version field alone is damaged still opens and
// lists; the scan, where "H+" alone is common (x86 code), takes a header
// found in the data as a volume only with version 4 or 5 after it.
TEST(HfsVolume, OnlyTheScanAsksTheVersion) {
  std::ifstream f(fixture("hfs", "hfsplus.img"), std::ios::binary);
  std::vector<uint8_t> whole((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 8192u);
  auto probe = [](const std::string& cmd) { return run_command(tests::bin_dir() + "/quorlin-probe " + cmd + " 2>/dev/null"); };
  const std::pair<uint16_t, bool> cases[] = {{4, true}, {5, true}, {0, false}, {3, false}, {0x85F8, false}};
  for (auto [version, scanned] : cases) {
    SCOPED_TRACE(version);
    auto b = whole;
    b[1026] = uint8_t(version >> 8), b[1027] = uint8_t(version);
    EXPECT_TRUE(recognize(io::MemIo(b)).has_value());
    auto fs = fs::open(std::make_shared<io::MemIo>(b));
    ASSERT_TRUE(fs);
    auto root = (*fs)->list((*fs)->root());
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->empty());
    // The header alone, 1 MiB into zeros, with no alternate header.
    std::vector<uint8_t> disk(4 << 20, 0);
    std::copy(b.begin() + 1024, b.begin() + 1536, disk.begin() + (1 << 20) + 1024);
    const std::string img = tests::temp_path("hfs-version.img"), out = tests::temp_path("hfs-version.scan");
    std::ofstream(img, std::ios::binary).write(reinterpret_cast<const char*>(disk.data()), std::streamsize(disk.size()));
    const std::string report = probe("scan " + sh_quote(img) + " --quiet -o " + sh_quote(out));
    EXPECT_NE(report.find(scanned ? "\"volumes\": 1" : "\"volumes\": 0"), std::string::npos) << report;
  }
}

TEST(HfsVolume, UsageAndFreeSpaceAgreeWithTheBitmap) {
  for (const std::string& img : {fixture("hfs", "hfsplus.img"), fixture("hfs", "classic.img"),
                                kShared + "hfsplus.raw"}) {
    SCOPED_TRACE(img);
    auto fs = open_image(img);
    ASSERT_TRUE(fs);
    auto u = fs->usage();
    ASSERT_TRUE(u);
    // The bitmap as The Sleuth Kit reads the allocation file; classic HFS
    // (which it does not read) against its header's count.
    std::string used;
    if (fs->kind() == FsKind::HfsPlus) {
      auto bitmap = run_command("icat -f hfs " + sh_quote(img) + " 6");
      uint64_t bits = 0;
      for (uint64_t b = 0; b < u->first && b / 8 < bitmap.size(); ++b)
        bits += (uint8_t(bitmap[b / 8]) >> (7 - b % 8)) & 1;
      used = std::to_string(bits);
    } else {
      for (const auto& g : fs->props())
        for (const auto& r : g.rows)
          if (r.label == "Used Blocks") used = r.value;
    }
    EXPECT_EQ(std::to_string(u->second), used);
    auto free = fs->free_extents();
    ASSERT_TRUE(free);
    uint64_t bytes = 0;
    for (const auto& r : *free) bytes += r.length;
    EXPECT_EQ(bytes, (u->first - u->second) * fs->block_size());
  }
}

// A catalog whose fork data is gone is found again on the disk; one whose
// header node is wiped cannot be found.
TEST(HfsRebuild, CatalogWithoutForkDataListsThroughTheRebuild) {
  auto dir = tests::fixture_dir("hfs");
  auto good = open_image(dir + "/hfsplus.img");
  auto bad = open_image(dir + "/hfsplus_nocatfork.img");
  ASSERT_TRUE(good && bad);
  bool rebuilt = false;
  for (const auto& m : bad->metafiles()) rebuilt |= m.name == "$catalogFileReconstructed" && m.id == 4;
  EXPECT_TRUE(rebuilt);
  std::map<std::string, FileEntry> a, b;
  walk(*good, 2, "", a);
  walk(*bad, 2, "", b);
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [path, e] : a) {
    ASSERT_TRUE(b.count(path)) << path;
    EXPECT_EQ(b[path].size, e.size) << path;
  }
  EXPECT_EQ(read_all(*bad, b["big.bin"]), file_bytes(dir + "/tree/big.bin"));

  auto wiped = io::FileIo::open(dir + "/hfsplus_cathead.img");
  ASSERT_TRUE(wiped);
  auto r = fs::open(*wiped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorKind::InvalidData, "HFS catalog B-tree header is invalid"}));
}

// Unreadable sectors in the middle of the catalog: the rebuild reads around
// them and keeps the rest of the tree.
TEST(HfsRebuild, ReadsAroundUnreadableSectors) {
  auto dir = tests::fixture_dir("hfs");
  auto raw = io::FileIo::open(dir + "/hfsplus_nocatfork.img");
  ASSERT_TRUE(raw);
  auto good = io::FileIo::open(dir + "/hfsplus.img");
  ASSERT_TRUE(good);
  auto vh = (*good)->read_vec(1024, 512);
  ASSERT_TRUE(vh);
  uint64_t bs = bytes::be32(*vh, 40);
  uint64_t cat = uint64_t(bytes::be32(*vh, 272 + 16)) * bs;
  uint64_t cat_len = bytes::be64(*vh, 272);
  auto dev = std::make_shared<FailingIo>(*raw, cat + cat_len / 2, 512);
  auto fs = fs::open(dev);
  ASSERT_TRUE(fs) << fs.error().message;
  auto root = (*fs)->list(2);
  ASSERT_TRUE(root);
  EXPECT_NE(named(*root, "big.bin"), nullptr);
}

// The macOS volume: its symbolic link, its resource fork (the only named
// stream, its name exact), and its label from the root folder's thread.
TEST(HfsMacos, LinksStreamsAndLabel) {
  std::string img = kShared + "hfsplus.raw";
  auto fs = open_image(img);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->label(), "hfsplus_test");
  std::map<std::string, FileEntry> ours;
  walk(*fs, fs->root(), "", ours);
  EXPECT_EQ(ours["a_link"].link, "a_directory/another_file");
  const FileEntry& r = ours["a_directory/a_resourcefork"];
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_EQ(r.streams[0].first, "rsrc");
  std::vector<uint8_t> buf(4096);
  auto n = fs->read_stream(r, "rsrc", 0, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, r.streams[0].second);
  auto wrong = fs->read_stream(r, "RSRC", 0, buf);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (Error{ErrorKind::NotFound, "no such stream"}));
  auto none = fs->read_stream(ours["passwords.txt"], "rsrc", 0, buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto file = fs->list(ours["passwords.txt"].id);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), (Error{ErrorKind::InvalidInput, "not a directory"}));
  auto big = fs->list(uint64_t(1) << 32);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), (Error{ErrorKind::InvalidData, "not a directory"}));
}

// A search for removed records stopped at its first progress call finds
// nothing, and stays so for the life of the opened volume.
TEST(HfsClassic, StoppedSearchStaysEmpty) {
  auto fs = open_image(fixture("hfs", "classic.img"));
  ASSERT_TRUE(fs);
  int calls = 0;
  EXPECT_TRUE(fs->orphans([&](uint64_t, uint64_t) { return ++calls > 1; }).empty());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs->orphans({}).empty());
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  for (const auto& e : *root) EXPECT_FALSE(e.deleted);
}

}  // namespace
}  // namespace quorlin::fs::hfs
