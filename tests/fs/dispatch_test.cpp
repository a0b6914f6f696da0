// Recognition dispatch over volumes made by the real tools: every family
// lands in its own slot and opens with its own reader.
#include <gtest/gtest.h>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/ext.hpp"
#include "quorlin/fs/iso9660.hpp"
#include "tests/support/fixture.hpp"

using namespace quorlin;

namespace {

struct Case {
  const char* image;
  fs::FsKind kind;
  const char* label;
};

constexpr Case kCases[] = {
    {"fat12.img", fs::FsKind::Fat12, "FAT12"},  {"fat16.img", fs::FsKind::Fat16, "FAT16"},
    {"fat32.img", fs::FsKind::Fat32, "FAT32"},  {"exfat.img", fs::FsKind::ExFat, "EXFATVOL"},
    {"ntfs.img", fs::FsKind::Ntfs, "NTFSVOL"},  {"ext2.img", fs::FsKind::Ext2, "ext2"},
    {"ext3.img", fs::FsKind::Ext3, "ext3"},     {"ext4.img", fs::FsKind::Ext4, "ext4"},
    {"iso.img", fs::FsKind::Iso9660, "DISC"},
};

io::Device open_image(const std::string& name) {
  auto f = io::FileIo::open(tests::fixture("dispatch", name));
  EXPECT_TRUE(f) << name;
  return f ? io::Device(*f) : nullptr;
}

}  // namespace

TEST(Dispatch, EachFamilyLandsInItsSlotAndOpens) {
  for (const auto& c : kCases) {
    auto dev = open_image(c.image);
    ASSERT_TRUE(dev);
    auto r = fs::recognize(*dev);
    ASSERT_TRUE(r) << c.image;
    EXPECT_EQ(r->kind, c.kind) << c.image;
    EXPECT_EQ(r->label, c.label) << c.image;
    auto opened = fs::open(dev);
    ASSERT_TRUE(opened) << c.image << ": " << opened.error().message;
    EXPECT_EQ((*opened)->kind(), c.kind) << c.image;
    EXPECT_EQ((*opened)->io(), dev) << c.image;
    auto root = (*opened)->list((*opened)->root());
    EXPECT_TRUE(root) << c.image;
  }
}

TEST(Dispatch, NothingRecognisedGivesTheUserSentence) {
  auto dev = open_image("zero.img");
  ASSERT_TRUE(dev);
  EXPECT_FALSE(fs::recognize(*dev));
  auto opened = fs::open(dev);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(opened.error().message,
            "The selected disk does not contain any supported file systems or the file system is corrupted.");
  auto empty = std::make_shared<io::MemIo>(std::vector<uint8_t>{});
  EXPECT_FALSE(fs::recognize(*empty));
}

TEST(Dispatch, TheFirstFamilyInTheOrderWins) {
  // An NTFS boot sector keeps the BIOS parameter block that a FAT check also
  // reads; NTFS is asked first, so the volume is NTFS.
  auto dev = open_image("ntfs.img");
  ASSERT_TRUE(dev);
  auto r = fs::recognize(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, fs::FsKind::Ntfs);
}

TEST(Dispatch, AVolumeTwoFamiliesAcceptGoesToTheEarlierOne) {
  // An ext volume with ISO 9660 descriptors at 32 KiB: both recognisers
  // accept it on their own; ext comes first in the order.
  auto dev = open_image("both.img");
  ASSERT_TRUE(dev);
  auto as_ext = fs::ext::recognize(*dev);
  auto as_iso = fs::iso9660::recognize(*dev);
  ASSERT_TRUE(as_ext);
  ASSERT_TRUE(as_iso);
  EXPECT_EQ(as_ext->kind, fs::FsKind::Ext4);
  EXPECT_EQ(as_iso->kind, fs::FsKind::Iso9660);
  auto r = fs::recognize(*dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, fs::FsKind::Ext4);
  EXPECT_EQ(r->label, "both");
  auto opened = fs::open(dev);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)->kind(), fs::FsKind::Ext4);
}
