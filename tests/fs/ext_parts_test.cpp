// The ext reader's structures from bytes laid out by hand (and superblock
// edits of a tool-made volume): superblock limits, group descriptors,
// extent trees and block maps, extended attributes and directory blocks.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <tuple>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/ext/internal.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::ext {
namespace {

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Superblock rules over a real superblock with single fields changed.
class ExtSuperblock : public ::testing::Test {
 protected:
  // A fresh image for each test, so edits do not leak from one to the next.
  void SetUp() override { image = file_bytes(tests::fixture("ext_lost", "ext2_lost.img")); }
  // The superblock is the 1024 bytes at offset 1024. The span is made anew on each call, because
  // resizing image could leave a stored one dangling.
  std::span<uint8_t> sb() { return std::span<uint8_t>(image).subspan(1024, 1024); }
  std::optional<Sb> parse() const { return read_sb(io::MemIo(image)); }
  // Looks up a row in the first property group. A missing label gives "?", which keeps it apart
  // from a row whose value is empty.
  std::string row(const Sb& s, const std::string& label) const {
    auto groups = s.props();
    for (const auto& r : groups[0].rows)
      if (r.label == label) return r.value;
    return "?";
  }
  std::vector<uint8_t> image;
};

// The field is a shift on 1024: 6 gives 1024 << 6 = 65536, the largest size accepted, and 7 would
// give 131072.
TEST_F(ExtSuperblock, BlockSizeLimits) {
  bytes::put_le32(sb(), 0x18, 7);
  EXPECT_FALSE(parse());
  bytes::put_le32(sb(), 0x18, 6);
  auto s = parse();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->block_size, 65536u);
}

// Under revision 0 the stored 512 and 40 are ignored in favour of the fixed 128 and 11. Under
// revision 1 the first inode is read but never taken below 11, so 5 becomes 11 and 20 stays.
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
  // This is the high half of the block count. A 1 here would add 2^32 blocks if it were read
  // without the 64-bit feature.
  bytes::put_le32(sb(), 0x150, 1);
  bytes::put_le16(sb(), 0xFE, 64);
  EXPECT_EQ(parse()->desc_size, 32u);
  EXPECT_LT(parse()->block_count, 1ull << 32);
  bytes::put_le32(sb(), 0x60, incompat | kIncompat64Bit);
  // Cleared before the feature is used, since the high half now counts and would make the volume
  // far larger than the image.
  bytes::put_le32(sb(), 0x150, 0);
  // Stored descriptor sizes below 32 are raised to 32, even with the feature set.
  for (auto [stored, want] : {std::pair{0, 32}, std::pair{16, 32}, std::pair{64, 64}}) {
    bytes::put_le16(sb(), 0xFE, uint16_t(stored));
    EXPECT_EQ(parse()->desc_size, want);
  }
}

TEST_F(ExtSuperblock, ImplausibleGroupsAreRefused) {
  auto ok = parse();
  ASSERT_TRUE(ok);
  // Finding the group of an inode divides by this number, so zero cannot be let through.
  bytes::put_le32(sb(), 0x28, 0);
  EXPECT_FALSE(parse());
  // The first field is put back, so that the second refusal can only come from the blocks per
  // group.
  bytes::put_le32(sb(), 0x28, ok->inodes_per_group);
  // A group's block bitmap is one block with one bit per block. With 1024-byte blocks that allows
  // 8192 blocks, and 8193 is refused.
  bytes::put_le32(sb(), 0x20, 8 * ok->block_size + 1);
  EXPECT_FALSE(parse());
}

TEST_F(ExtSuperblock, PropertyTexts) {
  // The write time below is shown in local time, so the zone is pinned to UTC: 86400 seconds are
  // then midnight of the second day.
  setenv("TZ", "UTC", 1);
  tzset();
  // Fills the whole label field and leaves no end mark, so the reader has to stop at 16 bytes by
  // itself.
  std::fill_n(sb().begin() + 0x78, 16, uint8_t('A'));
  bytes::put_le32(sb(), 0x48, 5);
  bytes::put_le32(sb(), 0x2C, 0);
  bytes::put_le32(sb(), 0x30, 86400);
  bytes::put_le32(sb(), 0x5C, 0x80);
  bytes::put_le32(sb(), 0x60, 0);
  bytes::put_le32(sb(), 0x64, 0);
  // More free blocks than the volume has: the used count must stop at 0 and not wrap around to a
  // huge number.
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
  // 0xC3 opens a two-byte UTF-8 sequence but an A follows. The lone byte becomes U+FFFD and the 15
  // letters after it are kept.
  EXPECT_EQ(parse()->label, "\xEF\xBF\xBD" + std::string(15, 'A'));
}

TEST_F(ExtSuperblock, TruncatedImageKeepsTheGroupsItHolds) {
  auto whole = parse();
  ASSERT_TRUE(whole);
  image.resize(image.size() / 2);
  auto half = parse();
  ASSERT_TRUE(half);
  uint64_t per_group = uint64_t(half->blocks_per_group) * half->block_size;
  // The added 1 counts the group that the image ends in. With 8 MiB groups, a 20 MiB image gives
  // 20 / 8 + 1 = 3, never more than the superblock states.
  EXPECT_EQ(half->group_count, std::min(whole->group_count, image.size() / per_group + 1));
}

// A 4096-byte block holds 4096 / 64 = 64 descriptors, so a meta group is 64 groups. Group 130 is
// slot 2 of the one starting at group 128, and its descriptors lie in that group's first block
// free of a superblock copy.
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
  // Without the sparse feature each group starts with a superblock copy, which pushes the
  // descriptors one block further.
  s.ro_compat = 0;
  Ext plain(s, std::make_shared<io::MemIo>(std::vector<uint8_t>(4096)));
  EXPECT_EQ(plain.desc_offset(130), (128ull * 32768 + 1) * 4096 + 2 * 64);
  // Without meta groups the table follows the superblock directly. With 1 KiB blocks the
  // superblock is block 1, so the table starts at block 2.
  s.incompat = 0;
  s.first_data_block = 1;
  s.block_size = 1024;
  s.desc_size = 32;
  Ext small(s, std::make_shared<io::MemIo>(std::vector<uint8_t>(4096)));
  EXPECT_EQ(small.desc_offset(0), 2 * 1024u);
}

// Builds a node from a 12-byte header and 12-byte entries. Each triple is logical block, length,
// and physical or child block; an index node (depth above 0) has no length and ignores the middle
// number.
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
  // 1000 + 8 = 1008, so the first two extents join into 12 blocks. The empty one is dropped.
  // Lengths above 32768 mark unwritten extents, so 32769 is one unwritten block and is left out,
  // while 32768 is the longest written one.
  EXPECT_EQ(runs, (Runs{{0, 1000, 12}, {12, 2000, 4}, {30, 7, 32768}}));
  // A child whose magic is wrong adds nothing; a good one is followed.
  auto child = extent_node(0, {{0, 3, 50}});
  // Block 77 is a good leaf, 78 is all zeros and so lacks the magic, and any other block cannot be
  // read.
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
  // A deleted entry goes only if both name and id match one already listed. The second "a" of
  // inode 12 and the second "b" go; "a" of inode 14 and "c" of inode 12 each differ in one of the
  // two and stay.
  drop_slack_copies(list);
  std::vector<std::tuple<std::string, FileId, bool>> got;
  for (const auto& f : list) got.emplace_back(f.name, f.id, f.deleted);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, FileId, bool>>{
                     {"a", 12, false}, {"b", 13, true}, {"a", 14, true}, {"c", 12, true}, {"d", 15, false}}));
}

TEST(ExtBlockMaps, OverlappingOrBackwardExtentsEndTheWalk) {
  auto leaf = extent_node(0, {{0, 3, 50}, {3, 2, 90}});
  // 340 entries take 12 + 12 * 340 = 4092 bytes, about as many as a 4 KiB block can hold. The root
  // below names this block three times, which would mean 1020 visits to the same leaf.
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
  // An extent must start at or after the end of the one before. In the first case the leaf ends at
  // block 5 and its second visit starts at 0 again, so the walk ends. In the second, block 2 lies
  // inside 0 to 3, and the later extent at 10 is not taken either.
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
  // Fifteen 4-byte pointers: twelve direct ones, then single, double and triple indirect.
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
  // Blocks 0 to 11 map to 100 to 111, and the first pointer of the indirect block maps block 12 to
  // 112. All of them are adjacent, so one run of 13 results.
  EXPECT_EQ(runs, (Runs{{0, 100, 13}}));
  // A zero double-indirect pointer skips 1024 × 1024 blocks as a hole.
  std::array<uint8_t, 60> sparse{};
  bytes::put_le32(sparse, 56, 600);  // triple indirect, unreadable here
  BlockMap m{UINT64_MAX, 1024, reader, runs};
  runs.clear();
  // A zero pointer at level 2 stands for 1024 * 1024 = 1048576 blocks. The counter moves past them
  // in one step, with no run added.
  m.walk(0, 2);
  EXPECT_EQ(m.counter, 1024u * 1024u);
  parse_blockmap(std::array<uint8_t, 60>{}, 0, 1024, reader, runs);
  EXPECT_TRUE(runs.empty());
}

TEST(ExtXattrs, NamesByIndexAndValuesInsideTheArea) {
  std::vector<uint8_t> area(128);
  // An entry is a 16-byte header followed by its name, while the value lies elsewhere in the area.
  // Entries start on multiples of 4: the first needs 17 bytes and ends at 20, the second needs 22
  // and ends at 44.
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
  // Index 2 stands for the complete attribute name, so the stored "x" is not appended. Index 1 is
  // only the prefix "user." and the stored name follows it.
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
  // "a" needs 8 + 1 bytes, rounded up to 12, but its record is 32 long. The slack from 12 to 31 is
  // where an older record can survive, and the 20-byte one below fills it exactly.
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
  // parse_dir_block appends to the list, so it is emptied before each run.
  out.clear();
  e.parse_dir_block(b, 2, out, false);
  EXPECT_EQ(out.size(), 3u);
  // A record length below 8 ends the block.
  bytes::put_le16(b, 4, 4);
  // The short length is in the very first record, so nothing behind it is reached and the list
  // stays empty.
  out.clear();
  e.parse_dir_block(b, 2, out, false);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quorlin::fs::ext
