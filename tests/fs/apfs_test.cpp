// The APFS reader against a container made by macOS and containers made by
// mkapfs, compared with The Sleuth Kit (fls, icat, pstat) and fsapfsinfo;
// and its pieces that need no image.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <zlib.h>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/apfs.hpp"
#include "quorlin/fs/apfs/internal.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "tests/fs/apfs_peers.hpp"
#include "tests/support/checks.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::apfs {
namespace {

using tests::fixture;
using tests::run_command;
using namespace tests::apfspeers;

const std::string kMacImage = "/work/shared/testdata/dfvfs/apfs.raw";


std::unique_ptr<FileSystem> open_image(const std::string& path, std::optional<std::string> password = {}) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev.has_value()) << path;
  if (!dev) return nullptr;
  Result<std::unique_ptr<FileSystem>> fs = std::unexpected(Error{});
  if (password)
    fs = open_inner(*dev, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password->data()), password->size()));
  else
    fs = fs::open(*dev);
  EXPECT_TRUE(fs.has_value()) << path << ": " << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

std::vector<uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string prop(const std::vector<props::PropGroup>& groups, size_t g, const std::string& label) {
  if (g >= groups.size()) return "<no group>";
  for (const auto& r : groups[g].rows)
    if (r.label == label) return r.value;
  return "<no row>";
}

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------------------
// Pieces without an image.

TEST(ApfsCutRanges, Table) {
  struct Case {
    std::vector<Range> ranges, cuts, want;
  };
  const Case cases[] = {
      {{{0, 100}}, {{50, 5}, {10, 10}}, {{0, 10}, {20, 30}, {55, 45}}},
      {{{10, 10}, {0, 10}}, {}, {{0, 20}}},
      {{{0, 10}, {5, 10}}, {}, {{0, 15}}},
      {{{0, 0}, {20, 5}}, {}, {{20, 5}}},
      {{{0, 100}, {200, 10}}, {{0, 1000}}, {}},
      {{{UINT64_MAX - 15, 32}}, {}, {{UINT64_MAX - 15, 15}}},
      // One cut spanning two ranges, and a cut that starts before a range.
      {{{0, 10}, {20, 10}}, {{5, 20}}, {{0, 5}, {25, 5}}},
      {{{10, 10}}, {{0, 12}, {15, 2}}, {{12, 3}, {17, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_ranges(c.ranges, c.cuts), c.want);
}

TEST(ApfsIds, RowsPackAndUnpack) {
  EXPECT_EQ(pack_id(0, 0, 2), (FileId(1) << 56) | 2);
  EXPECT_EQ(pack_id(2, 3, 0x1234'5678'9ABC'DEF0ull), (FileId(3) << 56) | (FileId(3) << 48) | 0x5678'9ABC'DEF0ull);
  // The container's pseudo-files and row 254's share the top byte 255.
  EXPECT_EQ(pack_id(254, 254, 4), (FileId(255) << 56) | (FileId(254) << 48) | 4);
  for (size_t row : {size_t(0), size_t(1), size_t(254), size_t(255), size_t(1000), kMaxRows - 1}) {
    for (uint8_t c : {uint8_t(0), uint8_t(16), uint8_t(254), uint8_t(255)}) {
      auto id = pack_id(row, c, 77);
      ASSERT_TRUE(id) << row;
      EXPECT_NE(*id, 0u);
      auto p = unpack_id(*id);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->row, row);
      EXPECT_EQ(p->context, c);
      EXPECT_EQ(p->object, 77u);
    }
  }
  EXPECT_FALSE(pack_id(255, 0, uint64_t(1) << 32));
  EXPECT_FALSE(pack_id(kMaxRows, 0, 2));
  EXPECT_FALSE(unpack_id(0));
}

TEST(ApfsUuid, UpperCaseStoredOrder) {
  std::vector<uint8_t> b = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
  EXPECT_EQ(uuid_str(b), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
}

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, in.data(), uLong(in.size()));
  out.resize(n);
  return out;
}

TEST(ApfsDecode, CompressionTypes) {
  std::vector<uint8_t> text = as_bytes(std::string(5000, 'x') + "tail");
  auto z = zlib_of(text);
  std::vector<uint8_t> stored_ff = {0xFF, 'a', 'b', 'c'};
  std::vector<uint8_t> stored_06 = {0x06, 'a', 'b', 'c'};
  EXPECT_EQ(decode(3, z, 100000), text);
  EXPECT_EQ(decode(4, z, 10)->size(), 10u);  // output cut at the limit
  EXPECT_EQ(decode(3, stored_ff, 100), as_bytes("abc"));
  EXPECT_EQ(decode(3, stored_ff, 2), as_bytes("ab"));
  EXPECT_EQ(decode(7, stored_06, 100), as_bytes("abc"));
  EXPECT_EQ(decode(12, as_bytes("Zabc"), 100), as_bytes("abc"));  // not "bvx": stored
  EXPECT_EQ(decode(1, as_bytes("plain"), 3), as_bytes("pla"));
  auto broken = z;
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(decode(3, broken, 100000));
  for (uint32_t t : {3u, 4u, 7u, 8u, 11u, 12u}) EXPECT_FALSE(decode(t, {}, 100)) << t;
  for (uint32_t t : {0u, 2u, 5u, 10u, 13u}) EXPECT_FALSE(decode(t, z, 100)) << t;
}

// A minimal leaf node block: flags, key count and one variable-size entry.
std::vector<uint8_t> leaf_node(uint32_t keys, uint16_t toc_len) {
  std::vector<uint8_t> b(4096);
  bytes::put_le32(b, 24, kTypeNode);
  bytes::put_le16(b, 32, 2);
  bytes::put_le32(b, 36, keys);
  bytes::put_le16(b, 40, 0);
  bytes::put_le16(b, 42, toc_len);
  // entry 0: key at 0 (8 bytes), value 8 bytes ending at the block's end
  bytes::put_le16(b, 56, 0);
  bytes::put_le16(b, 58, 8);
  bytes::put_le16(b, 60, 8);
  bytes::put_le16(b, 62, 8);
  // entry 1: a key that runs past the block
  bytes::put_le16(b, 64, 4000);
  bytes::put_le16(b, 66, 200);
  bytes::put_le16(b, 68, 16);
  bytes::put_le16(b, 70, 8);
  return b;
}

TEST(ApfsNode, TableOfContentsBounds) {
  auto node = parse_node(leaf_node(2, 16));
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->leaf);
  EXPECT_EQ(node->entries.size(), 1u);  // the entry pointing outside is dropped
  EXPECT_FALSE(parse_node(leaf_node(3, 16)));  // more keys than the table holds
  auto not_node = leaf_node(1, 8);
  bytes::put_le32(not_node, 24, kTypeOmap);
  EXPECT_FALSE(parse_node(not_node));
}

// A device of 4096-byte blocks holding the given node blocks, each sealed
// with its checksum; and a reader over it.
struct Blocks {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(32 * 4096);
  // A node at `at` with the given entries: fixed-size (16-byte keys) or
  // variable (8-byte keys, 8-byte child pointers or values).
  void node(uint64_t at, bool leaf, bool fixed, const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>& es,
            uint64_t xid = 1) {
    std::span<uint8_t> b = std::span(bytes).subspan(at * 4096, 4096);
    std::fill(b.begin(), b.end(), 0);
    bytes::put_le64(b, 8, at);
    bytes::put_le64(b, 16, xid);
    bytes::put_le32(b, 24, 0x40000000u | 2);  // a physical root node
    bytes::put_le16(b, 32, uint16_t(1 | (leaf ? 2 : 0) | (fixed ? 4 : 0)));
    bytes::put_le32(b, 36, uint32_t(es.size()));
    const size_t esz = fixed ? 4 : 8, toc = es.size() * esz, kstart = 56 + toc, vend = 4096 - 40;
    bytes::put_le16(b, 42, uint16_t(toc));
    size_t koff = 0, voff = 0;
    for (size_t i = 0; i < es.size(); ++i) {
      const auto& [k, v] = es[i];
      std::copy(k.begin(), k.end(), b.begin() + ptrdiff_t(kstart + koff));
      voff += v.size();
      std::copy(v.begin(), v.end(), b.begin() + ptrdiff_t(vend - voff));
      bytes::put_le16(b, 56 + i * esz, uint16_t(koff));
      if (fixed) {
        bytes::put_le16(b, 58 + i * esz, uint16_t(voff));
      } else {
        bytes::put_le16(b, 58 + i * esz, uint16_t(k.size()));
        bytes::put_le16(b, 60 + i * esz, uint16_t(voff));
        bytes::put_le16(b, 62 + i * esz, uint16_t(v.size()));
      }
      koff += k.size();
    }
    bytes::put_le64(b, 0, fletcher64(b.subspan(8)));
  }
  io::MemIo io() const { return io::MemIo(bytes); }
};

std::vector<uint8_t> u64s(std::initializer_list<uint64_t> vs) {
  std::vector<uint8_t> out(8 * vs.size());
  size_t i = 0;
  for (uint64_t v : vs) bytes::put_le64(out, 8 * i++, v);
  return out;
}

TEST(ApfsObjectMap, NewestMappingNotAfterTheTransaction) {
  Blocks d;
  auto val = [](uint32_t flags, uint64_t paddr) {
    auto v = u64s({0, paddr});
    bytes::put_le32(v, 0, flags);
    return v;
  };
  d.node(1, true, true,
         {{u64s({5, 10}), val(0, 100)}, {u64s({5, 20}), val(0, 200)}, {u64s({6, 3}), val(0, 300)},
          {u64s({6, 5}), val(1, 0)}, {u64s({7, 1}), val(4, 700)}});
  auto mem = d.io();
  Rd rd;
  rd.device = &mem;
  rd.block_count = 32;
  struct Case {
    uint64_t oid, xid;
    std::optional<std::pair<uint64_t, bool>> want;
  };
  const Case cases[] = {
      {5, 15, std::pair{uint64_t(100), false}}, {5, 25, std::pair{uint64_t(200), false}}, {5, 9, std::nullopt},
      {6, 4, std::pair{uint64_t(300), false}},  {6, 9, std::nullopt},  // deleted, though an older one exists
      {7, 1, std::pair{uint64_t(700), true}},   {8, 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rd.omap_lookup(1, c.oid, c.xid, kAll), c.want) << c.oid << "@" << c.xid;
  EXPECT_FALSE(rd.omap_lookup(1, 5, 15, 0));  // a node newer than the object map's transaction
}

TEST(ApfsWalk, CyclesEndAndDepthIsCapped) {
  Blocks d;
  // An index node whose two children are itself and a leaf.
  d.node(1, false, false, {{u64s({2}), u64s({1})}, {u64s({3}), u64s({2})}});
  d.node(2, true, false, {{u64s({3}), u64s({42})}});
  // A chain of 14 index levels (blocks 10 to 23) above a leaf at 24.
  for (uint64_t b = 10; b < 24; ++b) d.node(b, false, false, {{u64s({1}), u64s({b + 1})}});
  d.node(24, true, false, {{u64s({1}), u64s({7})}});
  auto mem = d.io();
  Rd rd;
  rd.device = &mem;
  rd.block_count = 32;
  size_t leaves = 0;
  BlockSet seen;
  EXPECT_TRUE(rd.walk(physical_ctx(1), 1, 0, false, 0, seen, [&](Bytes, Bytes) { return ++leaves, true; }));
  EXPECT_EQ(leaves, 1u);
  EXPECT_EQ(seen.size(), 2u);
  leaves = 0;
  BlockSet deep;
  rd.walk(physical_ctx(10), 10, 0, false, 0, deep, [&](Bytes, Bytes) { return ++leaves, true; });
  EXPECT_EQ(leaves, 0u);       // the leaf lies below level 12
  EXPECT_EQ(deep.size(), 13u);  // levels 0 to 12
  EXPECT_EQ(rd.tree_blocks(10).size(), 13u);
  EXPECT_TRUE(rd.tree_blocks(0).empty());
}

TEST(ApfsChecksum, FlippedBitFails) {
  std::vector<uint8_t> b(4096, 0x5A);
  bytes::put_le64(b, 0, fletcher64(std::span<const uint8_t>(b).subspan(8)));
  EXPECT_TRUE(checksum_ok(b));
  b[100] ^= 1;
  EXPECT_FALSE(checksum_ok(b));
  EXPECT_FALSE(checksum_ok(std::span<const uint8_t>(b).first(63)));
}

// ---------------------------------------------------------------------------
// The container made by macOS.

class MacImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(kMacImage)) GTEST_SKIP() << kMacImage << " missing";
    fs = open_image(kMacImage);
    ASSERT_TRUE(fs);
    apsb = apsb_block(kMacImage);
    ASSERT_FALSE(apsb.empty());
    auto root = fs->list(fs->root());
    ASSERT_TRUE(root && root->size() == 1);
    volume = (*root)[0];
    files = tests::tree_by_path(*fs, volume.id, {.deleted = true});
  }
  std::unique_ptr<FileSystem> fs;
  std::string apsb;
  FileEntry volume;
  std::map<std::string, FileEntry> files;
};

TEST_F(MacImage, TreeAndBytesAgreeWithSleuthKit) {
  EXPECT_EQ(volume.name, "apfs_test");
  EXPECT_EQ(volume.id, (FileId(1) << 56) | 2);
  auto theirs = fls_tree(kMacImage, apsb);
  ASSERT_GE(theirs.size(), 9u);
  EXPECT_EQ(paths_of(files), paths_of(theirs));
  for (const auto& [path, t] : theirs) {
    SCOPED_TRACE(path);
    auto it = files.find(path);
    if (it == files.end()) continue;
    const FileEntry& e = it->second;
    EXPECT_EQ(e.id & 0xFFFF'FFFF'FFFFull, t.inode);
    EXPECT_EQ(e.is_dir, t.type == 'd');
    EXPECT_EQ(e.link.has_value(), t.type == 'l');
    EXPECT_FALSE(e.deleted);
    if (t.type != 'r') continue;
    auto bytes = tests::read_bytes(*fs, e);
    EXPECT_EQ(bytes.size(), e.size);
    EXPECT_EQ(bytes, icat(kMacImage, apsb, std::to_string(t.inode)));
  }
  EXPECT_EQ(files["a_link"].link, "a_directory/another_file");
  EXPECT_EQ(files["passwords.txt"].size, 116u);
  EXPECT_EQ(files["a_directory/a_file"].parent, files["a_directory"].id);
}

TEST_F(MacImage, ResourceForkAndAttributes) {
  const FileEntry& e = files["a_directory/a_resourcefork"];
  ASSERT_EQ(e.streams.size(), 1u);
  EXPECT_EQ(e.streams[0].first, "rsrc");
  auto fork = tests::read_bytes(*fs, e, "rsrc");
  EXPECT_EQ(fork, as_bytes("My resource fork\n"));
  EXPECT_EQ(fork, icat(kMacImage, apsb, "23-4353"));
  auto attrs = fs->xattrs(e);
  ASSERT_TRUE(attrs);
  bool found = false;
  for (const auto& [n, v] : *attrs)
    if (n == "com.apple.ResourceFork") found = (v == fork);
  EXPECT_TRUE(found);
  auto bad = fs->read_stream(e, "RSRC", 0, std::span<uint8_t>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such stream");
  auto none = fs->read_stream(files["passwords.txt"], "rsrc", 0, std::span<uint8_t>());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
}

TEST_F(MacImage, ContainerAgreesWithPstatAndFsapfsinfo) {
  auto props = fs->props();
  EXPECT_EQ(prop(props, 0, "Block Size"), "4096");
  EXPECT_EQ(prop(props, 0, "Volume Name"), "apfs_test");
  EXPECT_EQ(prop(props, 1, "Encrypted"), "No");
  std::string pstat = run_command("pstat " + q(kMacImage));
  std::string info = run_command("fsapfsinfo " + q(kMacImage) + " 2>/dev/null");
  EXPECT_NE(upper(pstat).find(prop(props, 0, "Unique Filesystem ID")), std::string::npos);
  EXPECT_NE(upper(info).find(prop(props, 1, "Unique Filesystem ID")), std::string::npos) << info;
  EXPECT_NE(info.find("apfs_test"), std::string::npos);
  // Usage and free space against the space manager's counts.
  auto u = fs->usage();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->first, 1014u);
  EXPECT_NE(pstat.find("Number of Free Blocks: " + std::to_string(u->first - u->second)), std::string::npos);
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  uint64_t sum = 0;
  for (const auto& r : *free) sum += r.length;
  EXPECT_NE(pstat.find("Capacity Available:      " + std::to_string(sum) + " B"), std::string::npos) << sum;
}

TEST_F(MacImage, MetafilesHoldTheirBlocks) {
  auto metas = fs->metafiles();
  ASSERT_GE(metas.size(), 8u);
  EXPECT_EQ(metas[0].name, "$SuperBlock");
  EXPECT_EQ(metas[0].id, (FileId(255) << 56) | (FileId(254) << 48));
  std::ifstream in(kMacImage, std::ios::binary);
  std::vector<uint8_t> head(4096);
  in.read(reinterpret_cast<char*>(head.data()), 4096);
  EXPECT_EQ(tests::read_bytes(*fs, metas[0]), head);
  std::vector<fs::Run> all;
  for (const auto& m : metas) {
    if (m.parent != 0) {
      EXPECT_EQ(m.parent, volume.id) << m.name;
    }
    all.insert(all.end(), m.runs.begin(), m.runs.end());
  }
  // No metadata block lies in free space.
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  for (const auto& f : *free)
    for (const auto& m : all) EXPECT_TRUE(m.end() <= f.offset || f.end() <= m.offset) << m.offset;
}

TEST_F(MacImage, OrphansAndMissingIds) {
  // A macOS container with nothing deleted: nothing comes back, twice.
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return true; }).empty());
  auto bad = fs->list((FileId(5) << 56) | 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such volume");
  FileEntry ghost;
  ghost.id = (FileId(1) << 56) | 999999;
  auto r = fs->read(ghost, 0, std::span<uint8_t>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "inode not found");
}

TEST_F(MacImage, ProbeChoosesVolume) {
  std::string probe = tests::bin_dir() + "/quorlin-probe";
  int st = 0;
  std::string out = run_command(probe + " cat " + q(kMacImage) + " --apfs-volume 0 a_directory/a_file", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(as_bytes(out), tests::read_bytes(*fs, files["a_directory/a_file"]));
  out = run_command(probe + " ls " + q(kMacImage) + " --apfs-volume 1", &st);
  EXPECT_NE(st, 0);
  EXPECT_NE(out.find("no such APFS volume"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Containers made by mkapfs and checked by apfsck.

TEST(Mkapfs, ContainersAgreeWithPstat) {
  struct Case {
    const char* name;
    uint64_t blocks;  // 0: the whole file
  };
  // Every mkapfs option: sizes, case and normalization sensitivity, and a
  // container smaller than its file.
  for (const Case& c : {Case{"small", 0}, Case{"medium", 0}, Case{"large", 0}, Case{"sensitive", 0},
                        Case{"partial", 100000}}) {
    const std::string name = c.name;
    SCOPED_TRACE(name);
    std::string img = fixture("apfs", name + ".img");
    auto dev = io::FileIo::open(img);
    ASSERT_TRUE(dev);
    const uint64_t size = c.blocks ? c.blocks * 4096 : (*dev)->size();
    auto rec = fs::recognize(**dev);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->kind, FsKind::Apfs);
    EXPECT_EQ(rec->label, name);
    EXPECT_EQ(rec->size, size);
    auto fs = open_image(img);
    ASSERT_TRUE(fs);
    auto props = fs->props();
    EXPECT_EQ(prop(props, 0, "Unique Filesystem ID"), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(prop(props, 1, "Unique Filesystem ID"), "11223344-5566-7788-99AA-BBCCDDEEFF00");
    auto root = fs->list(fs->root());
    ASSERT_TRUE(root && root->size() == 1);
    auto files = tests::tree_by_path(*fs, (*root)[0].id, {.deleted = true});
    EXPECT_EQ(files.size(), fls_tree(img, apsb_block(img)).size());
    std::string pstat = run_command("pstat " + q(img));
    auto u = fs->usage();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->first * 4096, size);
    EXPECT_NE(pstat.find("Number of Free Blocks: " + std::to_string(u->first - u->second) + "\n"), std::string::npos);
    // Free space: the space manager's free blocks less the metadata areas,
    // plus what the internal pool has free; never a metadata block.
    auto free = fs->free_extents();
    ASSERT_TRUE(free);
    uint64_t sum = 0;
    for (const auto& r : *free) sum += r.length;
    uint64_t sm_free = (u->first - u->second) * 4096;
    auto* a = dynamic_cast<Apfs*>(fs.get());
    ASSERT_TRUE(a && a->meta().spaceman);
    uint64_t pool = bytes::le64(*a->meta().spaceman, 152) * 4096;
    EXPECT_LE(sum, sm_free + pool);
    EXPECT_GE(sum, sm_free - 1024 * 4096);
    for (const auto& m : fs->metafiles())
      for (const auto& f : *free)
        for (const auto& r : m.runs) EXPECT_TRUE(r.end() <= f.offset || f.end() <= r.offset) << m.name;
  }
}

// libfsapfs's view of every mkapfs variant: the container's and the
// volume's identifiers and the volume's name, for each case and
// normalization setting and for labels beyond ASCII and of 255 bytes.
TEST(Mkapfs, VariantsAgreeWithLibfsapfs) {
  for (const std::string name : {"small", "case", "norm", "sensitive", "unicode", "long"}) {
    SCOPED_TRACE(name);
    std::string img = fixture("apfs", name + ".img");
    int st = 0;
    std::istringstream info(run_command("fsapfsinfo " + q(img), &st));
    ASSERT_EQ(st, 0);
    std::vector<std::string> ids;
    std::string label;
    for (std::string line; std::getline(info, line);) {
      auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 2);
      if (line.find("\tIdentifier") == 0) ids.push_back(upper(value));
      if (line.find("\tName") == 0) label = value;
    }
    ASSERT_EQ(ids.size(), 2u);
    auto fs = open_image(img);
    ASSERT_TRUE(fs);
    auto props = fs->props();
    EXPECT_EQ(prop(props, 0, "Unique Filesystem ID"), ids[0]);
    EXPECT_EQ(prop(props, 1, "Unique Filesystem ID"), ids[1]);
    EXPECT_EQ(prop(props, 1, "Volume Name"), label);
    auto rows = fs->list(fs->root());
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ((*rows)[0].name, label);
    auto inside = fs->list((*rows)[0].id);
    ASSERT_TRUE(inside);
    EXPECT_TRUE(inside->empty());
  }
}

}  // namespace
}  // namespace quorlin::fs::apfs
