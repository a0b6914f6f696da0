// Volumes placed by their root folders alone, on the damage_roots disks
// (mkfs.ext4 and xorriso made them): where the root folder puts the
// volume, the header rebuilt for its reader against the one the tool
// wrote, and the blocks that look alike but place nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/record_scans.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan {
namespace {

constexpr uint64_t kExt = 1 << 20, kRr = 12 << 20, kStray = 28 << 20;

std::vector<uint8_t> file_bytes(const std::string& name) {
  std::ifstream f(tests::fixture("damage_roots", name), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The drive position of the ext volume's root folder block, by its root
// inode in the undamaged volume (inode 2 of the table the first group
// descriptor names, 256-byte inodes as mkfs.ext4 makes them here).
uint64_t ext_root_block(const std::vector<uint8_t>& vol) {
  const uint64_t table = bytes::le32(vol, 2048 + 8) * 1024ull;
  return bytes::le32(vol, table + 256 + 60);
}

TEST(LostRoots, AnExtRootFolderPlacesItsVolumeAndRebuildsItsSuperblock) {
  const auto orig = file_bytes("ext.orig");
  ASSERT_EQ(orig.size(), 8u << 20);
  auto damaged = file_bytes("roots_damaged.img");
  ASSERT_EQ(damaged.size(), 32u << 20);
  const uint64_t root = kExt + ext_root_block(orig) * 1024;
  auto drive = std::make_shared<io::MemIo>(damaged);
  Bytes at_root = Bytes(damaged).subspan(root);
  ASSERT_TRUE(scnfs::ext_root_folder(at_root));
  uint64_t budget = 1ull << 30;
  EXPECT_EQ(scnfs::ext_root_origin(*drive, root, at_root, budget), kExt);

  // The rebuilt superblock agrees with the one mkfs.ext4 wrote on what a
  // reader needs to find inodes and blocks.
  auto window = io::SliceIo::make(drive, kExt, damaged.size() - kExt, "d");
  auto head = scnfs::ext_root_head(*drive, *window, root);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->size(), 2048u);
  Bytes got = Bytes(*head).subspan(1024), want = Bytes(orig).subspan(1024, 1024);
  for (size_t field : {0x04, 0x14, 0x18, 0x20, 0x28})
    EXPECT_EQ(bytes::le32(got, field), bytes::le32(want, field)) << "field at " << field;
  EXPECT_EQ(bytes::le16(got, 0x58), bytes::le16(want, 0x58));
  auto seen = fs::recognize(*scnfs::with_copy(window, 0, *head));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, FsKind::Ext4);
  EXPECT_EQ(seen->size, 8u << 20);

  // The same block copied elsewhere places nothing, and neither does the
  // block when the descriptor names another inode table.
  Bytes stray = Bytes(damaged).subspan(kStray);
  ASSERT_TRUE(scnfs::ext_root_folder(stray));
  EXPECT_FALSE(scnfs::ext_root_origin(*drive, kStray, stray, budget));
  auto moved = damaged;
  bytes::put_le32(moved, kExt + 2048 + 8, bytes::le32(moved, kExt + 2048 + 8) + 1);
  auto other = std::make_shared<io::MemIo>(moved);
  EXPECT_FALSE(scnfs::ext_root_origin(*other, root, Bytes(moved).subspan(root), budget));
  // Nothing is read once the budget is spent.
  uint64_t spent = 0;
  EXPECT_FALSE(scnfs::ext_root_origin(*drive, root, at_root, spent));
}

TEST(LostRoots, ARockRidgeRootAfterALoneTerminatorPlacesItsDisc) {
  const auto orig = file_bytes("roots.orig");
  auto damaged = file_bytes("roots_damaged.img");
  auto drive = std::make_shared<io::MemIo>(damaged);
  const uint64_t terminator = kRr + 32768 + 2048;
  ASSERT_EQ(damaged[terminator], 255);
  ASSERT_EQ(damaged[kRr + 32768], 0) << "the primary descriptor is zeroed";
  uint64_t budget = 1ull << 30;
  EXPECT_EQ(scnfs::iso_root_origin(*drive, terminator, budget), kRr);

  // The rebuilt primary names the root the tool's primary named.
  auto window = io::SliceIo::make(drive, kRr, damaged.size() - kRr, "d");
  auto primary = scnfs::iso_root_primary(*window);
  ASSERT_TRUE(primary);
  ASSERT_EQ(primary->size(), 2048u);
  Bytes want = Bytes(orig).subspan(kRr + 32768, 2048);
  EXPECT_EQ(bytes::le32(*primary, 156 + 2), bytes::le32(want, 156 + 2));
  EXPECT_EQ(bytes::le32(*primary, 156 + 10), bytes::le32(want, 156 + 10));
  EXPECT_LE(bytes::le32(*primary, 80), bytes::le32(want, 80));
  std::vector<uint8_t> set(primary->begin(), primary->end());
  set.insert(set.end(), damaged.begin() + terminator, damaged.begin() + terminator + 2048);
  auto seen = fs::recognize(*scnfs::with_copy(window, 32768, set));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, FsKind::Iso9660);

  // With the root directory gone too, the terminator places nothing; a
  // subfolder's "." (whose ".." names its parent) never stands for a root.
  const uint32_t root = bytes::le32(want, 156 + 2);
  auto rootless = damaged;
  std::fill_n(rootless.begin() + kRr + root * 2048ull, 2048, 0);
  EXPECT_FALSE(scnfs::iso_root_origin(io::MemIo(rootless), terminator, budget));
  uint64_t spent = 0;
  EXPECT_FALSE(scnfs::iso_root_origin(*drive, terminator, spent));
}

}  // namespace
}  // namespace quorlin::scan
