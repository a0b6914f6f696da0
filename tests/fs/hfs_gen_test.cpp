// The HFS reader on generated volumes: the structures no Linux tool writes
// (compressed files of every decmpfs type, hard links and directory links,
// HFSX, HFS wrappers, journals, attributes in forks, removed records in
// free nodes, slack and the journal), and the parsing routines on hand-made
// records where a real volume cannot show the case.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "quorlin/fs/hfs/internal.hpp"
#include "tests/fs/hfs_gen.hpp"
#include "tests/fs/hfs_util.hpp"

namespace quorlin::fs::hfs {
namespace {

using hfs_gen::Buf;
using hfs_gen::fourcc;
using hfs_gen::Item;
using hfs_gen::Volume;
using namespace hfs_test;

const std::string kLz = "/work/shared/testdata/lzfse/";

Buf text(size_t n, const std::string& seed) {
  Buf out;
  for (size_t i = 0; out.size() < n; ++i) {
    std::string line = seed + " line " + std::to_string(i) + " of a compressible file\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

Buf zlib(const Buf& in) {
  uLongf n = compressBound(uLong(in.size()));
  Buf out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 6), Z_OK);
  out.resize(n);
  return out;
}

Buf decmpfs(uint32_t type, uint64_t size, const Buf& payload = {}) {
  Buf h(16, 0);
  std::copy_n("fpmc", 4, h.begin());
  bytes::put_le32(h, 4, type);
  bytes::put_le64(h, 8, size);
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

Buf cat(const Buf& a, const Buf& b) {
  Buf out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A resource fork of type 4: a data offset at 0 and, there, the chunk table
// (offsets from the table's start) and the chunks.
Buf zlib_fork(const std::vector<Buf>& chunks) {
  const uint32_t a = 0x100;
  Buf f(a + 8 + 8 * chunks.size(), 0);
  bytes::put_be32(f, 0, a);
  bytes::put_le32(f, a + 4, uint32_t(chunks.size()));
  for (size_t i = 0; i < chunks.size(); ++i) {
    bytes::put_le32(f, a + 8 + 8 * i, uint32_t(f.size() - a - 4));
    bytes::put_le32(f, a + 12 + 8 * i, uint32_t(chunks[i].size()));
    f.insert(f.end(), chunks[i].begin(), chunks[i].end());
  }
  return f;
}

// A resource fork of types 8 and 12: a table of offsets from the fork's start.
Buf table_fork(const std::vector<Buf>& chunks) {
  Buf f(4 * (chunks.size() + 1), 0);
  for (size_t i = 0; i < chunks.size(); ++i) {
    bytes::put_le32(f, 4 * i, uint32_t(f.size()));
    f.insert(f.end(), chunks[i].begin(), chunks[i].end());
  }
  bytes::put_le32(f, 4 * chunks.size(), uint32_t(f.size()));
  return f;
}

// The raw LZVN stream of a "bvxn" block.
Buf lzvn_of(const std::string& name) {
  Buf b = file_bytes(kLz + name + ".lzfse");
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "bvxn");
  return Buf(b.begin() + 12, b.end());
}

Buf stored_chunk(uint8_t mark, const Buf& data) { return cat(Buf{mark}, data); }

std::unique_ptr<FileSystem> open_volume(const Volume& v) {
  hfs_gen::Builder b(v);
  return open_dev(std::make_shared<io::MemIo>(b.build()));
}

Item file(uint32_t id, uint32_t parent, const std::string& name, Buf data = {}) {
  Item it;
  it.id = id;
  it.parent = parent;
  it.name = name;
  it.data = std::move(data);
  return it;
}

Item folder(uint32_t id, uint32_t parent, const std::string& name) {
  Item it = file(id, parent, name);
  it.folder = true;
  return it;
}

struct CompressedCase {
  const char* name;
  uint32_t type;
  Buf expected;
  Buf payload;  // in the attribute after the header
  Buf rsrc;
  bool fork_attr = false;
};

std::vector<CompressedCase> compressed_cases() {
  Buf small = text(3000, "inline");
  Buf big = text(200000, "chunks");
  std::vector<Buf> zchunks;
  for (size_t at = 0; at < big.size(); at += 65536)
    zchunks.push_back(zlib(Buf(big.begin() + at, big.begin() + std::min(big.size(), at + 65536))));
  // One chunk stored, as the writers do when compressing does not pay.
  zchunks[1] = stored_chunk(0xFF, Buf(big.begin() + 65536, big.begin() + 131072));
  Buf head = text(65536, "first chunk");
  Buf t3000 = file_bytes(kLz + "text-3000.raw"), t35k = file_bytes(kLz + "text-35k.raw");
  // Inline values stay below half a node, as real writers keep them.
  Buf mb(100000, 'm');
  std::copy_n("inline data past one chunk", 26, mb.begin() + 70000);
  return {
      {"type 1 stored inline", 1, small, small, {}, false},
      {"type 3 zlib inline", 3, small, zlib(small), {}, false},
      {"type 3 zlib inline past 64 KiB", 3, mb, zlib(mb), {}, false},
      {"type 4 zlib chunks", 4, big, {}, zlib_fork(zchunks), false},
      {"type 7 LZVN inline", 7, t3000, lzvn_of("text-3000"), {}, false},
      {"type 8 LZVN chunks", 8, cat(head, t3000), {},
       table_fork({stored_chunk(0x06, head), lzvn_of("text-3000")}), false},
      {"type 9 stored inline", 9, small, small, {}, false},
      {"type 11 LZFSE inline", 11, file_bytes(kLz + "text-3000.raw"), file_bytes(kLz + "text-3000.lzfse"), {},
       false},
      {"type 11 LZFSE in a fork attribute", 11, t35k, file_bytes(kLz + "text-35k.lzfse"), {}, true},
      {"type 11 LZFSE inline of 1 MiB", 11, file_bytes(kLz + "zeros-1m.raw"), file_bytes(kLz + "zeros-1m.lzfse"),
       {}, false},
      {"type 12 LZFSE chunks", 12, cat(head, t35k), {},
       table_fork({stored_chunk(0xCC, head), file_bytes(kLz + "text-35k.lzfse")}), false},
      {"type 3 in a fork attribute", 3, big, zlib(big), {}, true},
  };
}

TEST(HfsCompressed, EveryTypeDecodesByteExact) {
  for (const auto& c : compressed_cases()) {
    SCOPED_TRACE(c.name);
    Volume v;
    Item it = file(20, 2, "packed");
    it.owner_flags = 0x20;
    it.rsrc = c.rsrc;
    it.xattrs = {{"com.apple.decmpfs", decmpfs(c.type, c.expected.size(), c.payload)}};
    it.fork_xattrs = c.fork_attr;
    v.items = {it};
    auto fs = open_volume(v);
    ASSERT_TRUE(fs);
    auto root = fs->list(2);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->size(), 1u);
    const FileEntry& e = (*root)[0];
    EXPECT_EQ(e.size, c.expected.size());
    EXPECT_EQ(read_all(*fs, e), c.expected);
    // Reads that start inside a chunk and cross into the next.
    Buf part(70000);
    uint64_t off = std::min<uint64_t>(c.expected.size() / 3, 65000);
    auto n = fs->read(e, off, part);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, std::min<uint64_t>(part.size(), c.expected.size() - off));
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + ptrdiff_t(*n), c.expected.begin() + ptrdiff_t(off)));
    auto past = fs->read(e, c.expected.size(), part);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 0u);
    if (!c.rsrc.empty()) {
      ASSERT_EQ(e.streams.size(), 1u);
      EXPECT_EQ(e.streams[0], (std::pair<std::string, uint64_t>{"rsrc", c.rsrc.size()}));
    }
  }
}

TEST(HfsCompressed, DamagedDataFailsWithItsError) {
  Buf big = text(200000, "x");
  struct Bad {
    const char* name;
    uint32_t type;
    uint64_t size;
    Buf payload, rsrc;
    Error error;
  };
  const Error corrupted{ErrorKind::InvalidData, "decmpfs data is corrupted"};
  Buf lz = file_bytes(kLz + "text-35k.lzfse");
  const Bad cases[] = {
      {"unknown type 2", 2, 100, {}, {}, {ErrorKind::Unsupported, "decmpfs type 2 not supported"}},
      {"unknown type 13", 13, 100, {}, {}, {ErrorKind::Unsupported, "decmpfs type 13 not supported"}},
      {"truncated LZFSE", 11, 35000, Buf(lz.begin(), lz.begin() + 100), {}, corrupted},
      {"chunk beyond the type-4 count", 4, 200000, {}, zlib_fork({zlib(Buf(65536, 1))}), corrupted},
      {"chunk longer than 128 KiB", 12, 100000, {}, [] {
         Buf f(8, 0);
         bytes::put_le32(f, 0, 1000);
         bytes::put_le32(f, 4, 200000);
         return f;
       }(), corrupted},
      {"table outside the fork", 8, 100000, {}, Buf(2, 0), corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v;
    Item it = file(20, 2, "bad");
    it.owner_flags = 0x20;
    it.rsrc = c.rsrc;
    it.xattrs = {{"com.apple.decmpfs", decmpfs(c.type, c.size, c.payload)}};
    v.items = {it};
    auto fs = open_volume(v);
    ASSERT_TRUE(fs);
    auto root = fs->list(2);
    ASSERT_TRUE(root);
    Buf buf(4096);
    uint64_t off = c.type == 4 ? 65536 : 0;
    auto r = fs->read((*root)[0], off, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A compressed file without its record, or with a record of other bytes,
// is an ordinary file of its data fork's size.
TEST(HfsCompressed, WithoutARecordTheDataForkIsRead) {
  Volume v;
  Item a = file(20, 2, "flag only", text(300, "a"));
  a.owner_flags = 0x20;
  Item b = file(21, 2, "wrong magic", text(400, "b"));
  b.owner_flags = 0x20;
  b.xattrs = {{"com.apple.decmpfs", Buf(32, 'x')}};
  v.items = {a, b};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ(read_all(*fs, (*root)[0]), a.data);
  EXPECT_EQ(read_all(*fs, (*root)[1]), b.data);
}

TEST(HfsLinks, HardLinksAndDirectoryLinksResolveThroughTheirFolders) {
  const std::string files = std::string(4, '\0') + "HFS+ Private Data";
  const std::string dirs = ".HFS+ Private Directory Data\r";
  Volume v;
  Item hl = file(30, 2, "hard link");
  hl.file_type = fourcc("hlnk");
  hl.creator = fourcc("hfs+");
  hl.special = 77;
  hl.owner_flags = 0;
  Item dl = file(31, 2, "dir link");
  dl.file_type = fourcc("fdrp");
  dl.creator = fourcc("MACS");
  dl.special = 90;
  Item lost = file(32, 2, "dangling");
  lost.file_type = fourcc("hlnk");
  lost.creator = fourcc("hfs+");
  lost.special = 5;
  Buf body = text(9000, "target");
  v.items = {folder(18, 2, files), folder(19, 2, dirs), file(77, 18, "iNode77", body),
             folder(90, 19, "dir_90"), file(91, 90, "inside.txt", text(10, "in")), hl, dl, lost};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  std::map<std::string, FileEntry> by;
  for (const auto& e : *root) by[e.name] = e;
  ASSERT_TRUE(by.count(files) && by.count(dirs));  // nothing is hidden
  const FileEntry& h = by["hard link"];
  EXPECT_EQ(h.id, 30u);
  EXPECT_EQ(h.size, body.size());
  EXPECT_EQ(read_all(*fs, h), body);
  const FileEntry& d = by["dir link"];
  EXPECT_TRUE(d.is_dir);
  EXPECT_EQ(d.id, 90u);
  auto inside = fs->list(d.id);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].name, "inside.txt");
  EXPECT_EQ(by["dangling"].size, 0u);
  EXPECT_FALSE(by["dangling"].is_dir);
}

TEST(HfsVolumes, HfsxWrappersAndJournals) {
  Volume x;
  x.hfsx = true;
  x.items = {file(20, 2, "a", text(10, "lower")), file(21, 2, "A", text(20, "upper"))};
  auto fs = open_volume(x);
  ASSERT_TRUE(fs);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 2u);
  bool case_sensitive = false, hfsx = false;
  for (const auto& g : fs->props())
    for (const auto& r : g.rows) {
      case_sensitive |= r.label == "Case-sensitive" && r.value == "Yes";
      hfsx |= r.label == "HFS Type" && r.value == "HFSX";
    }
  EXPECT_TRUE(case_sensitive && hfsx);
  EXPECT_EQ(fs->label(), "Gen");

  Volume w;
  w.wrapper = 1 << 20;
  w.items = {file(20, 2, "wrapped.bin", text(50000, "wrapped"))};
  hfs_gen::Builder wb(w);
  auto dev = std::make_shared<io::MemIo>(wb.build());
  auto rec = recognize(*dev);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, FsKind::HfsPlus);
  EXPECT_EQ(rec->label, "Wrapper");
  EXPECT_EQ(rec->props[0].rows.back(), (props::PropRow{"HFS Wrapper Offset", "1048576"}));
  auto wfs = open_dev(dev);
  ASSERT_TRUE(wfs);
  auto wroot = wfs->list(2);
  ASSERT_TRUE(wroot);
  ASSERT_EQ(wroot->size(), 1u);
  EXPECT_EQ(read_all(*wfs, (*wroot)[0]), w.items[0].data);
  EXPECT_GE((*wroot)[0].runs[0].offset, 1u << 20);  // blocks count from the embedded volume

  Volume j;
  j.journal = true;
  j.items = {folder(20, 2, "Docs")};
  j.journaled = {file(40, 20, "from the journal", text(7000, "journal"))};
  auto jfs = open_volume(j);
  ASSERT_TRUE(jfs);
  std::vector<std::string> metas;
  for (const auto& m : jfs->metafiles()) metas.push_back(m.name);
  EXPECT_NE(std::find(metas.begin(), metas.end(), ".journal"), metas.end());
  EXPECT_NE(std::find(metas.begin(), metas.end(), ".journal_info_block"), metas.end());
  auto docs = jfs->list(20);
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_TRUE((*docs)[0].deleted);
  EXPECT_EQ(read_all(*jfs, (*docs)[0]), j.journaled[0].data);
}

TEST(HfsDeleted, RemovedRecordsInFreeNodesAndSlack) {
  Volume v;
  v.items = {folder(20, 2, "Docs"), file(21, 20, "kept", text(100, "kept"))};
  v.freed = {file(40, 20, "freed node", text(5000, "freed")), folder(41, 2, "Removed dir"),
             file(42, 41, "in removed dir", text(600, "sub")), file(43, 999, "nowhere", text(70, "o"))};
  v.slack = {file(50, 20, "in slack", text(3000, "slack"))};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto docs = fs->list(20);
  ASSERT_TRUE(docs);
  std::map<std::string, FileEntry> by;
  for (const auto& e : *docs) by[e.name] = e;
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_FALSE(by["kept"].deleted);
  EXPECT_TRUE(by["freed node"].deleted);
  EXPECT_EQ(read_all(*fs, by["freed node"]), v.freed[0].data);
  EXPECT_TRUE(by["in slack"].deleted);
  EXPECT_EQ(read_all(*fs, by["in slack"]), v.slack[0].data);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  const FileEntry* removed = nullptr;
  for (const auto& e : *root)
    if (e.name == "Removed dir") removed = &e;
  ASSERT_NE(removed, nullptr);
  EXPECT_TRUE(removed->deleted && removed->is_dir);
  auto sub = fs->list(removed->id);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ(read_all(*fs, (*sub)[0]), v.freed[2].data);
  auto lost = fs->orphans({});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].name, "nowhere");
}

// Extents records whose file has no catalog record left: a nameless file
// when they begin at the fork's first block.
TEST(HfsDeleted, ExtentsWithoutACatalogRecord) {
  Volume v;
  Buf head = text(8192, "head"), rest = text(4096, "rest");
  v.freed_extents = {{40, 0, head}, {40, 2, rest}, {41, 8, text(4096, "middle only")}, {12, 0, text(10, "special")}};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto lost = fs->orphans({});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].name, "CNID40");
  EXPECT_EQ(lost[0].size, 3u * hfs_gen::kBlock);
  EXPECT_EQ(read_all(*fs, lost[0]), cat(head, rest));
}

// The cache of live entries is bounded: entries dropped from it are found
// again in the catalog, while deleted ones are kept.
TEST(HfsFiles, BoundedCacheFindsLiveEntriesAgainAndKeepsDeletedOnes) {
  Volume v;
  for (uint32_t i = 0; i < 30; ++i) v.items.push_back(file(100 + i, 2, "f" + std::to_string(i), text(500 + i, "c")));
  v.freed = {file(40, 2, "removed", text(900, "removed"))};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  static_cast<Hfs&>(*fs).live_cache_limit = 4;
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 31u);
  for (const auto& e : *root) {
    const Buf& want = e.deleted ? v.freed[0].data : v.items[e.id - 100].data;
    EXPECT_EQ(read_all(*fs, e), want) << e.name;
  }
}

// A catalog whose header node is wiped is rebuilt from the copy of that
// node the journal holds and from its leaves' links and placement.
TEST(HfsRebuild, WipedHeaderNodeFoundAgainThroughTheJournal) {
  Volume v;
  v.journal = true;
  v.header_in_journal = true;
  for (uint32_t i = 0; i < 60; ++i)
    v.items.push_back(file(100 + i, 2, "file number " + std::to_string(i), text(100 + i, "r")));
  hfs_gen::Builder b(v);
  Buf img = b.build();
  uint64_t cat = uint64_t(bytes::be32(img, 1024 + 272 + 16)) * hfs_gen::kBlock;
  std::fill_n(img.begin() + ptrdiff_t(cat), hfs_gen::kNode, 0);
  auto fs = open_dev(std::make_shared<io::MemIo>(img));
  ASSERT_TRUE(fs);
  bool rebuilt = false;
  for (const auto& m : fs->metafiles()) rebuilt |= m.name == "$catalogFileReconstructed";
  EXPECT_TRUE(rebuilt);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 60u);
  for (const auto& e : *root) EXPECT_EQ(read_all(*fs, e), v.items[e.id - 100].data) << e.name;
}

// A file in more pieces than its catalog record holds: the rest of its
// extents come from the extents overflow tree.
TEST(HfsFiles, ExtentsPastTheEighthComeFromTheOverflowTree) {
  Volume v;
  Item it = file(20, 2, "scattered", text(30 * 4096 + 123, "scattered"));
  it.fragments = 30;
  v.items = {it};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_GT((*root)[0].runs.size(), 8u);
  EXPECT_EQ(read_all(*fs, (*root)[0]), it.data);
}

TEST(HfsAttributes, InlineAndForkValues) {
  Volume v;
  Item a = file(20, 2, "inline", text(10, "a"));
  a.xattrs = {{"user.small", Buf{1, 2, 3}}, {"user.other", text(300, "v")}};
  Item b = file(21, 2, "forked", text(10, "b"));
  b.xattrs = {{"user.big", text(20000, "forked value")}};
  b.fork_xattrs = true;
  v.items = {a, b};
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto root = fs->list(2);
  ASSERT_TRUE(root);
  for (const auto& e : *root) {
    auto x = fs->xattrs(e);
    ASSERT_TRUE(x);
    const Item& it = e.name == "inline" ? a : b;
    std::map<std::string, Buf> want(it.xattrs.begin(), it.xattrs.end());
    std::map<std::string, Buf> got(x->begin(), x->end());
    EXPECT_EQ(got, want) << e.name;
  }
}

// An entry produced by one opened volume is found in another through the
// catalog; concurrent readers of one volume agree.
TEST(HfsFiles, EntriesAreFoundAgainAndReadConcurrently) {
  Volume v;
  for (uint32_t i = 0; i < 40; ++i) {
    Item it = file(100 + i, 2, "file" + std::to_string(i), text(3000 + 100 * i, "f" + std::to_string(i)));
    if (i % 2) {
      it.owner_flags = 0x20;
      it.xattrs = {{"com.apple.decmpfs", decmpfs(3, it.data.size(), zlib(it.data))}};
      it.data.clear();
    }
    v.items.push_back(it);
  }
  hfs_gen::Builder b(v);
  auto dev = std::make_shared<io::MemIo>(b.build());
  auto one = open_dev(dev), two = open_dev(dev);
  ASSERT_TRUE(one && two);
  auto list = one->list(2);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 40u);
  for (const auto& e : *list) EXPECT_EQ(read_all(*two, e), read_all(*one, e)) << e.name;
  FileEntry stranger;
  stranger.id = 5000;
  auto r = two->read(stranger, 0, std::span<uint8_t>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{ErrorKind::InvalidData, "catalog record not found"}));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t k = t; k < list->size(); k += 2) {
        Buf got(70000);
        auto n = one->read((*list)[k], 0, got);
        if (!n || *n != (*list)[k].size) ++bad;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(HfsParts, NodeRecordsAndKeys) {
  Buf node(512, 0);
  bytes::put_be16(node, 10, 3);
  bytes::put_be16(node, 510, 14);
  bytes::put_be16(node, 508, 20);
  bytes::put_be16(node, 506, 30);
  bytes::put_be16(node, 504, 40);
  EXPECT_EQ(records(node).size(), 3u);
  bytes::put_be16(node, 506, 10);  // the third record starts inside the descriptor
  EXPECT_EQ(records(node).size(), 1u);
  bytes::put_be16(node, 10, 300);  // more records than the table can hold
  EXPECT_TRUE(records(node).empty());

  // HFS+ fork data: extents end at the first empty descriptor.
  Buf f(80, 0);
  bytes::put_be32(f, 16, 100);
  bytes::put_be32(f, 20, 10);
  bytes::put_be32(f, 32, 300);
  bytes::put_be32(f, 36, 5);
  EXPECT_EQ(plus_fork(f).extents.size(), 1u);
  bytes::put_be32(f, 24, 110);
  bytes::put_be32(f, 28, 5);
  bytes::put_be32(f, 36, 0);
  RawFork raw = plus_fork(f);
  raw.blocks = 15;
  Fork fk = mk_fork(0, 4096, {}, 20, 0, raw);
  EXPECT_EQ(fk.runs(), (std::vector<fs::Run>{{409600, 61440}}));

  // A thread whose name is longer than a thread can be reads 255 units;
  // an unpaired surrogate in a key decodes as U+FFFD.
  Buf k = hfs_gen::cat_key(7, "");
  Buf d(10 + 600, 0);
  bytes::put_be16(d, 0, 3);
  bytes::put_be32(d, 4, 2);
  bytes::put_be16(d, 8, 300);
  for (size_t i = 0; i < 300; ++i) bytes::put_be16(d, 10 + 2 * i, 'a');
  auto th = parse_thread(true, cat(k, d));
  ASSERT_TRUE(th);
  EXPECT_EQ(th->second.size(), 255u);
  Buf sur = hfs_gen::cat_key(9, "xy");
  bytes::put_be16(sur, 8, 0xD800);
  auto key = parse_key(true, sur);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->name, "\xEF\xBF\xBDy");
  // HFS keys: a key of length 6 with no name is valid; one whose name
  // reaches past the key is not.
  Buf hk = {6, 0, 0, 0, 0, 16, 0, 0};
  EXPECT_TRUE(parse_key(false, hk));
  hk[6] = 5;
  EXPECT_FALSE(parse_key(false, hk));
}

// Classic HFS stores local wall-clock times: one the zone skips gives no
// time, one it repeats gives the earlier instant.
TEST(HfsParts, ClassicDatesAreLocalTimes) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  constexpr uint32_t kEpoch = 2082844800u;
  // 2021-03-28 02:30 did not happen in Berlin; 2021-10-31 02:30 happened twice.
  EXPECT_EQ(hfs_time(false, kEpoch + 1616898600u), std::nullopt);
  EXPECT_EQ(hfs_time(false, kEpoch + 1635647400u), (Time{1635647400 - 7200, 0}));
  EXPECT_EQ(hfs_time(false, kEpoch + 1614834367u), (Time{1614834367 - 3600, 0}));
  EXPECT_EQ(hfs_time(true, kEpoch + 1614834367u), (Time{1614834367, 0}));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST(HfsParts, DatesAndRecognition) {
  EXPECT_EQ(hfs_time(true, 0), std::nullopt);
  EXPECT_EQ(hfs_time(true, 2082844801), (Time{1, 0}));
  EXPECT_EQ(fmt_unix(1 - 2082844800), "1904-01-01 00:00:01");
  // An HFS master directory block with a 1536-byte allocation block is
  // accepted; 1000 is not.
  Buf img(65536, 0);
  img[1024] = 'B';
  img[1025] = 'D';
  bytes::put_be16(img, 1024 + 18, 20);
  bytes::put_be32(img, 1024 + 20, 1536);
  img[1024 + 36] = 40;  // a length past the field uses 27 bytes
  std::fill(img.begin() + 1024 + 37, img.begin() + 1024 + 64, 0x8A);
  auto rec = recognize(io::MemIo(img));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, FsKind::Hfs);
  std::string name;
  for (int i = 0; i < 27; ++i) name += "\u00e4";
  EXPECT_EQ(rec->label, name);
  bytes::put_be32(img, 1024 + 20, 1000);
  EXPECT_FALSE(recognize(io::MemIo(img)));
}

// A fork of `n` bytes at device offset 0.
Fork whole(uint64_t n) { return Fork::single(0, n); }

// A header node: node size, total nodes, kind.
Buf header_node(uint32_t ns, uint32_t total, uint8_t kind = 1) {
  Buf n(ns, 0);
  n[8] = kind;
  bytes::put_be16(n, 10, 3);
  bytes::put_be16(n, 32, uint16_t(ns));
  bytes::put_be16(n, 34, 516);
  bytes::put_be32(n, 36, total);
  bytes::put_be16(n, ns - 2, 14);
  bytes::put_be16(n, ns - 4, 120);
  bytes::put_be16(n, ns - 6, 248);
  bytes::put_be16(n, ns - 8, uint16_t(ns - 8));
  return n;
}

TEST(HfsParts, TreeHeadersAndNodeCounts) {
  struct Case {
    uint32_t node_size;
    uint8_t kind;
    uint64_t fork;
    uint32_t header_total;
    std::optional<uint32_t> total;  // none: the tree does not open
  };
  const Case cases[] = {
      {4096, 2, 40960, 10, std::nullopt},     {512, 1, 40960, 10, 10},
      {32768, 1, 327680, 10, 10},             {4096, 1, 4096, 10, 1},
      {4096, 1, 4096 * 64, 10000000, 64},     {4096, 1, 4096, 0, 0},
      {1024, 1, 512, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node_size);
    Buf img(size_t(std::max<uint64_t>(c.fork, c.node_size)), 0);
    Buf h = header_node(c.node_size, c.header_total, c.kind);
    std::copy(h.begin(), h.end(), img.begin());
    io::MemIo dev(img);
    auto t = BTree::open(dev, whole(c.fork));
    ASSERT_EQ(t.has_value(), c.total.has_value());
    if (t) {
      EXPECT_EQ(t->total_nodes, *c.total);
    }
  }
  // Node sizes that are not powers of two from 512 to 32 KiB never open.
  for (uint32_t ns : {256u, 3072u}) {
    Buf img(65536, 0);
    Buf h = header_node(4096, 10);
    bytes::put_be16(h, 32, uint16_t(ns));
    std::copy(h.begin(), h.end(), img.begin());
    EXPECT_FALSE(BTree::open(io::MemIo(img), whole(img.size()))) << ns;
  }
}

TEST(HfsParts, RebuildNumbersNodesFromLinksAndPlacement) {
  // A header at 8 KiB and nodes 1..3 right after it; an isolated node
  // further on, whose links say it is node 10; a lone node with no such
  // links stays out of the fork.
  const uint32_t ns = 4096;
  Buf img(1 << 20, 0);
  auto put = [&](uint64_t at, const Buf& n) { std::copy(n.begin(), n.end(), img.begin() + at); };
  put(8192, header_node(ns, 16));
  auto leaf = [&](uint32_t fwd, uint32_t back) {
    Buf n(ns, 0);
    bytes::put_be32(n, 0, fwd);
    bytes::put_be32(n, 4, back);
    n[8] = 0xFF;
    n[9] = 1;
    bytes::put_be16(n, 10, 1);
    bytes::put_be16(n, ns - 2, 14);
    bytes::put_be16(n, ns - 4, 40);
    return n;
  };
  for (uint32_t i = 1; i <= 3; ++i) put(8192 + i * ns, leaf(i < 3 ? i + 1 : 0, i - 1));
  put(200 * 1024, leaf(11, 9));
  put(200 * 1024 + ns, leaf(12, 10));
  put(400 * 1024, leaf(0, 0));
  io::MemIo dev(img);
  auto f = reconstruct_tree(dev, 0, ns, img.size(), 516);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 16u * ns);
  EXPECT_EQ(f->pieces[0], (Extent{0, 8192, 4 * ns}));
  auto t = BTree::open(dev, *f);
  ASSERT_TRUE(t);
  auto n10 = t->node(dev, 10);
  ASSERT_TRUE(n10);
  EXPECT_EQ(bytes::be32(*n10, 4), 9u);
  auto n11 = t->node(dev, 11);
  ASSERT_TRUE(n11);
  EXPECT_EQ(bytes::be32(*n11, 4), 10u);
  // The extents tree's key length finds nothing here.
  EXPECT_FALSE(reconstruct_tree(dev, 0, ns, img.size(), 10));
}

TEST(HfsVolume, UsageCountsTheBitmapsLeadingBits) {
  Volume v;
  v.total_blocks = 64;
  auto fs = open_volume(v);
  ASSERT_TRUE(fs);
  auto u = fs->usage();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->first, 64u);
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  uint64_t bytes = 0;
  for (const auto& r : *free) bytes += r.length;
  EXPECT_EQ(bytes, (64 - u->second) * hfs_gen::kBlock);
  EXPECT_EQ(free->back().end(), 63u * hfs_gen::kBlock);  // the last block holds the alternate header
}

}  // namespace
}  // namespace quorlin::fs::hfs
