// The jbd2 log walk over logs laid out by hand: checksum version 2 (which
// no tool here writes any more), wrap-around, abandoned transactions,
// sequence ordering and escaped blocks. Version 3 logs written by the
// kernel are covered in ext_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/jbd2/format.hpp"

namespace quorlin::fs::jbd2 {
namespace {

constexpr uint32_t kBs = 1024;
constexpr uint32_t kInodes = 1000;

struct TagLayout {
  uint64_t block;
  uint32_t flags = 0;
};

// A journal of `len` blocks in memory, its log area from block 1.
struct Log {
  std::vector<std::vector<uint8_t>> blocks;
  uint32_t incompat = 0;
  uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  Log(uint32_t len, uint32_t seq, uint32_t features = 0) : blocks(len, std::vector<uint8_t>(kBs)), incompat(features) {
    auto& sb = blocks[0];
    bytes::put_be32(sb, 0, kMagic);
    bytes::put_be32(sb, 4, 4);
    bytes::put_be32(sb, 12, kBs);
    bytes::put_be32(sb, 16, len);
    bytes::put_be32(sb, 20, 1);
    bytes::put_be32(sb, 24, seq);
    bytes::put_be32(sb, 40, features);
    std::copy_n(uuid, 16, sb.begin() + 48);
  }
  uint32_t seed() const { return checksum::crc32c(std::span<const uint8_t>(uuid, 16), 0xFFFFFFFFu, false); }
  bool csum() const { return incompat & (kCsumV2 | kCsumV3); }
  void header(uint64_t at, uint32_t type, uint32_t seq) {
    bytes::put_be32(blocks[at], 0, kMagic);
    bytes::put_be32(blocks[at], 4, type);
    bytes::put_be32(blocks[at], 8, seq);
  }
  void tail(uint64_t at, size_t off) {
    bytes::put_be32(blocks[at], off, 0);
    bytes::put_be32(blocks[at], off, checksum::crc32c(blocks[at], seed(), false));
  }
  uint32_t data_csum(uint32_t seq, uint64_t at) const {
    uint8_t s[4];
    bytes::put_be32(s, 0, seq);
    return checksum::crc32c(blocks[at], checksum::crc32c(s, seed(), false), false);
  }
  // A descriptor at `at` whose tags describe the blocks that follow it
  // (wrapping past the end back to block 1); those blocks are filled first,
  // for their checksums.
  void descriptor(uint64_t at, uint32_t seq, std::vector<TagLayout> tags, int bad_csum_tag = -1) {
    header(at, 1, seq);
    size_t p = 12;
    bool v3 = incompat & kCsumV3;
    for (size_t k = 0; k < tags.size(); ++k) {
      uint32_t flags = tags[k].flags | (k ? kTagSameUuid : 0) | (k + 1 == tags.size() ? kTagLast : 0);
      uint64_t data_at = next(at, k + 1);
      uint32_t c = csum() ? data_csum(seq, data_at) : 0;
      if (int(k) == bad_csum_tag) c ^= 1;
      bytes::put_be32(blocks[at], p, uint32_t(tags[k].block));
      if (v3) {
        bytes::put_be32(blocks[at], p + 4, flags);
        bytes::put_be32(blocks[at], p + 8, uint32_t(tags[k].block >> 32));
        bytes::put_be32(blocks[at], p + 12, c);
        p += 16;
      } else {
        bytes::put_be16(blocks[at], p + 4, uint16_t(c));
        bytes::put_be16(blocks[at], p + 6, uint16_t(flags));
        size_t ts = 8;
        if (incompat & k64Bit) {
          bytes::put_be32(blocks[at], p + 8, uint32_t(tags[k].block >> 32));
          ts += 4;
        }
        if (incompat & kCsumV2) ts += 2;
        p += ts;
      }
      if (!k) p += 16;  // the UUID after the first tag
    }
    if (csum()) tail(at, kBs - 4);
  }
  void commit(uint64_t at, uint32_t seq) {
    header(at, 2, seq);
    if (csum()) tail(at, 16);
  }
  uint64_t next(uint64_t at, uint64_t k) const {
    uint64_t n = blocks.size() - 1;
    return 1 + (at - 1 + k) % n;
  }
  void fill(uint64_t at, uint8_t v) { std::fill(blocks[at].begin(), blocks[at].end(), v); }
  ReadFn reader() const {
    return [this](uint64_t first, uint64_t count) -> std::optional<std::vector<uint8_t>> {
      if (first + count > blocks.size()) return std::nullopt;
      std::vector<uint8_t> out;
      for (uint64_t k = 0; k < count; ++k) out.insert(out.end(), blocks[first + k].begin(), blocks[first + k].end());
      return out;
    };
  }
  Result<Journal> open() const {
    return Journal::open(reader(), kBs, blocks.size(), kInodes, [](uint64_t, uint64_t) { return true; });
  }
};

// A directory block: "." and ".." and one named entry, optionally with a
// second one left in its slack.
void dir_block(std::vector<uint8_t>& b, uint32_t self, uint32_t ino, const std::string& name, uint32_t slack_ino = 0,
               const std::string& slack_name = "") {
  std::fill(b.begin(), b.end(), 0);
  auto rec = [&](size_t at, uint32_t i, uint16_t len, const std::string& n, uint8_t type) {
    bytes::put_le32(b, at, i);
    bytes::put_le16(b, at + 4, len);
    b[at + 6] = uint8_t(n.size());
    b[at + 7] = type;
    std::copy(n.begin(), n.end(), b.begin() + at + 8);
  };
  rec(0, self, 12, ".", 2);
  rec(12, self, 12, "..", 2);
  rec(24, ino, uint16_t(kBs - 24), name, 1);
  if (slack_ino) rec(24 + ((8 + name.size() + 3) & ~size_t(3)), slack_ino, 20, slack_name, 1);
}

TEST(Jbd2, CommittedTransactionGivesCopiesAndNames) {
  Log log(64, 10);
  log.descriptor(1, 10, {{500}, {777}});
  log.fill(2, 0x11);
  dir_block(log.blocks[3], 2, 12, "file.txt", 13, "gone.bin");
  log.commit(4, 10);
  auto j = log.open();
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->copies(500), (std::vector<Copy>{{2, 10, false}}));
  EXPECT_EQ(j->copies(777), (std::vector<Copy>{{3, 10, false}}));
  EXPECT_TRUE(j->copies(501).empty());
  ASSERT_NE(j->best_name(12), nullptr);
  EXPECT_EQ(j->best_name(12)->name, "file.txt");
  EXPECT_TRUE(j->best_name(12)->live);
  ASSERT_NE(j->best_name(13), nullptr);
  EXPECT_EQ(j->best_name(13)->name, "gone.bin");
  EXPECT_FALSE(j->best_name(13)->live);
  EXPECT_EQ(j->best_name(13)->dir_block, 777u);
  EXPECT_EQ(j->best_name(2), nullptr);  // "." and ".." are not kept
}

// A long unreadable stretch of the log (its blocks unmapped, or on bad
// sectors): once a batch there fails, its blocks are asked for one by one
// instead of a whole batch again at every step, and the transaction after
// the stretch is still found.
TEST(Jbd2, UnreadableStretchIsAskedForBlockByBlock) {
  constexpr uint64_t kLen = 4096, kBadFrom = 100, kBadTo = 3800;
  Log log(kLen, 10);
  log.descriptor(3900, 10, {{500}});
  log.fill(3901, 0x11);
  log.commit(3902, 10);
  uint64_t asked = 0;
  const ReadFn whole = log.reader();
  ReadFn damaged = [&](uint64_t first, uint64_t count) -> std::optional<std::vector<uint8_t>> {
    asked += count;
    if (first < kBadTo && first + count > kBadFrom) return std::nullopt;
    return whole(first, count);
  };
  auto j = Journal::open(damaged, kBs, kLen, kInodes, [](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->copies(500), (std::vector<Copy>{{3901, 10, false}}));
  // Every block once in a batch and once alone, at most: a batch per
  // unreadable step asked for some 950,000.
  EXPECT_LE(asked, 2 * kLen);
}

TEST(Jbd2, UncommittedTransactionLeavesNothing) {
  Log log(64, 10);
  log.descriptor(1, 10, {{500}});
  log.fill(2, 0x11);
  auto j = log.open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->copies(500).empty());
}

TEST(Jbd2, TransactionWrappingPastTheEndIsCompleted) {
  Log log(16, 3);
  log.descriptor(14, 3, {{900}, {901}, {902}});  // data at 15, 1, 2; commit at 3
  log.commit(3, 3);
  auto j = log.open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->copies(900), (std::vector<Copy>{{15, 3, false}}));
  EXPECT_EQ(j->copies(901), (std::vector<Copy>{{1, 3, false}}));
  EXPECT_EQ(j->copies(902), (std::vector<Copy>{{2, 3, false}}));
}

TEST(Jbd2, AbandonedTransactionIsReexaminedAndLaterOnesFound) {
  Log log(64, 5);
  log.descriptor(1, 5, {{100}});
  log.fill(2, 0x22);
  log.descriptor(3, 7, {{200}});  // another sequence instead of 5's commit
  log.fill(4, 0x33);
  log.commit(5, 7);
  auto j = log.open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->copies(100).empty());
  EXPECT_EQ(j->copies(200), (std::vector<Copy>{{4, 7, false}}));
}

TEST(Jbd2, SequencesOrderAcrossWrapAroundOfTheCounter) {
  Log log(64, 0xFFFFFF00u);
  log.descriptor(1, 0x00000005, {{42}});
  log.fill(2, 0xAA);
  log.commit(3, 0x00000005);
  log.descriptor(4, 0xFFFFFFF0u, {{42}});
  log.fill(5, 0xBB);
  log.commit(6, 0xFFFFFFF0u);
  auto j = log.open();
  ASSERT_TRUE(j);
  auto copies = j->copies(42);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0].sequence, 5u);  // newer than 0xFFFFFFF0 relative to 0xFFFFFF00
  EXPECT_EQ(copies[1].sequence, 0xFFFFFFF0u);
}

TEST(Jbd2, EscapedBlockGetsItsMagicBack) {
  Log log(64, 1);
  log.descriptor(1, 1, {{300, kTagEscaped}});
  dir_block(log.blocks[2], 2, 12, "x");
  // The logged copy's first four bytes were the magic; the log holds zeros.
  std::vector<uint8_t> original = log.blocks[2];
  bytes::put_be32(original, 0, kMagic);
  bytes::put_le32(log.blocks[2], 0, 0);
  log.commit(3, 1);
  auto j = Journal::open(log.reader(), kBs, 64, UINT32_MAX, {});
  ASSERT_TRUE(j);
  auto copies = j->copies(300);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].escaped);
  auto bytes = j->read_copy(copies[0], log.reader());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, original);
  // The names were harvested from the restored block ("." names the magic).
  EXPECT_NE(j->best_name(12), nullptr);
}

TEST(Jbd2, ChecksumVersion2ComparesSixteenBits) {
  Log log(64, 9, kCsumV2 | kRevoke);
  log.fill(2, 0x44);
  log.fill(3, 0x55);
  log.descriptor(1, 9, {{10}, {11}}, 1);  // the second tag's checksum is off by one bit
  log.commit(4, 9);
  auto j = log.open();
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->copies(10).size(), 1u);
  EXPECT_TRUE(j->copies(11).empty());
  EXPECT_EQ(j->tag_size(), 10u);
}

TEST(Jbd2, ChecksumVersion3With64BitNumbers) {
  Log log(64, 9, kCsumV3 | k64Bit);
  log.fill(2, 0x44);
  log.fill(3, 0x55);
  log.descriptor(1, 9, {{0x100000005ull}, {6}}, 1);
  log.commit(4, 9);
  auto j = log.open();
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(j->copies(0x100000005ull).size(), 1u);
  EXPECT_TRUE(j->copies(6).empty());
  // A commit block whose checksum fails leaves the transaction open; the
  // walk then abandons it.
  Log bad(64, 9, kCsumV3);
  bad.fill(2, 0x44);
  bad.descriptor(1, 9, {{7}});
  bad.commit(3, 9);
  bad.blocks[3][100] ^= 1;
  auto jb = bad.open();
  ASSERT_TRUE(jb);
  EXPECT_TRUE(jb->copies(7).empty());
}

TEST(Jbd2, SixtyFourBitTagsWithoutChecksums) {
  Log log(64, 2, k64Bit);
  log.descriptor(1, 2, {{0x200000001ull}, {3}});
  log.fill(2, 1);
  log.fill(3, 2);
  log.commit(4, 2);
  auto j = log.open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->tag_size(), 12u);
  EXPECT_EQ(j->copies(0x200000001ull).size(), 1u);
  EXPECT_EQ(j->copies(3).size(), 1u);
}

TEST(Jbd2, RevokeBlocksParse) {
  Log log(64, 4);
  log.header(1, 5, 4);
  bytes::put_be32(log.blocks[1], 12, 16 + 8);
  bytes::put_be32(log.blocks[1], 16, 1234);
  bytes::put_be32(log.blocks[1], 20, 5678);
  Journal j;
  auto r = j.revokes(log.blocks[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint64_t>{1234, 5678}));
  bytes::put_be32(log.blocks[1], 12, 16 + 6);  // not a whole number of records
  EXPECT_FALSE(j.revokes(log.blocks[1]));
}

TEST(Jbd2, BestNamePrefersTheNewestTransactionThenLiveEntries) {
  Log log(64, 1);
  log.descriptor(1, 1, {{50}});
  dir_block(log.blocks[2], 2, 12, "old_live");
  log.commit(3, 1);
  log.descriptor(4, 2, {{51}});
  dir_block(log.blocks[5], 2, 14, "other", 12, "new_slack");
  log.commit(6, 2);
  auto j = log.open();
  ASSERT_TRUE(j);
  ASSERT_NE(j->best_name(12), nullptr);
  EXPECT_EQ(j->best_name(12)->name, "new_slack");
}

TEST(Jbd2, HarvestSkipsBlocksWithoutLiveEntries) {
  std::vector<uint8_t> b(kBs);
  dir_block(b, 2, 12, "name", 13, "slack");
  EXPECT_EQ(harvest(b, kInodes).size(), 2u);
  bytes::put_le32(b, 0, 0);
  bytes::put_le32(b, 12, 0);
  bytes::put_le32(b, 24, 0);
  EXPECT_TRUE(harvest(b, kInodes).empty());
  dir_block(b, 2, 12, "bad/name");
  EXPECT_TRUE(harvest(b, kInodes).empty());
}

TEST(Jbd2, OpeningErrors) {
  struct Case {
    size_t at;
    uint32_t value;
    std::string message;
  };
  const Case cases[] = {
      {0, 0, "no journal superblock"},
      {4, 7, "journal superblock of unknown type 7"},
      {12, 4096, "journal block size 4096 differs from the file system's 1024"},
      {40, 0x1C2, "journal has unknown incompatible features 1c0"},
      {20, 0, "journal log area is empty or invalid"},
      {20, 64, "journal log area is empty or invalid"},
  };
  for (const auto& c : cases) {
    Log log(64, 1);
    bytes::put_be32(log.blocks[0], c.at, c.value);
    auto j = log.open();
    ASSERT_FALSE(j) << c.message;
    EXPECT_EQ(j.error(), (Error{ErrorKind::InvalidData, c.message}));
  }
  auto none = Journal::open([](uint64_t, uint64_t) { return std::optional<std::vector<uint8_t>>(); }, kBs, 64, kInodes,
                            {});
  EXPECT_EQ(none.error(), (Error{ErrorKind::InvalidData, "journal superblock unreadable"}));
}

TEST(Jbd2, FastCommitAreaIsCutOff) {
  Log log(64, 1, kFastCommit);
  bytes::put_be32(log.blocks[0], 84, 16);
  auto j = log.open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->end, 48u);
}

TEST(Jbd2, CancelledScan) {
  Log log(4000, 1);
  auto j = Journal::open(log.reader(), kBs, 4000, kInodes, [](uint64_t, uint64_t) { return false; });
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error(), (Error{ErrorKind::Interrupted, "cancelled"}));
}

}  // namespace
}  // namespace quorlin::fs::jbd2
