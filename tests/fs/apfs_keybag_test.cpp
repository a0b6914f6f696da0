// Keybags and the unlock of an encrypted volume over a small device that
// holds only a container keybag (block 1) and a volume keybag (block 2),
// each encrypted with its UUID as the generator and macOS write them.
#include <gtest/gtest.h>

#include <tuple>

#include "quorlin/fs/apfs/internal.hpp"
#include "tests/fs/apfs_gen.hpp"

namespace quorlin::fs::apfs {
namespace {

using namespace quorlin::tests::apfsgen;
using Uuid = std::array<uint8_t, 16>;
using Entry = std::tuple<Uuid, uint16_t, Buf>;

constexpr uint64_t kBlocks = 8;
const Uuid kContainer = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const Uuid kVolume = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x1F};
const Buf kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::string kPassword = "open sesame";

Buf keybag_block(uint32_t type, const std::vector<Entry>& entries, uint16_t claimed) {
  Buf b(kBs);
  header(b, 7, 1, type, 0);
  put_le16(b, 32, 2);
  put_le16(b, 34, claimed);
  size_t p = 48;
  for (const auto& [uuid, tag, data] : entries) {
    std::copy(uuid.begin(), uuid.end(), b.begin() + ptrdiff_t(p));
    put_le16(b, p + 16, tag);
    put_le16(b, p + 18, uint16_t(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + ptrdiff_t(p + 24));
    p += (24 + data.size() + 15) / 16 * 16;
  }
  put_le32(b, 36, uint32_t(p - 48));
  seal(b);
  return b;
}

void place(Buf& dev, uint64_t block, Buf b, const Uuid& key) {
  crypto::Xts x{crypto::Aes::new_(key), crypto::Aes::new_(key)};
  for (uint64_t u = 0; u < kBs / 512; ++u) x.crypt(block * 8 + u, std::span(b).subspan(u * 512, 512), true);
  std::copy(b.begin(), b.end(), dev.begin() + ptrdiff_t(block * kBs));
}

Buf password_key(const std::string& pw, uint32_t iters) {
  Buf pk(32);
  crypto::pbkdf2(std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), kSalt, iters, pk);
  return pk;
}

// A key-encryption-key blob; `prefix` goes before its elements.
Buf kek_blob(const Buf& kek, const Buf& wrap_with, const Buf& iters, const Buf& prefix = {}) {
  return der(0x30, der(0xA3, cat({prefix, der(0x82, {0, 0, 0, 0}), der(0x83, aes_wrap(wrap_with, kek)),
                                  der(0x84, iters), der(0x85, kSalt)})));
}

Buf vek_of(size_t n) {
  Buf v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(0x24 + i);
  return v;
}

struct Disk {
  Buf kek = Buf(32, 0x42);
  Buf vek = vek_of(32);
  std::vector<Buf> kek_blobs;
  uint16_t claimed = 0;  // volume keybag entry count; 0: the real one

  Key unlock_with(const std::string& pw) const {
    // A 16-byte volume key is wrapped with the first half of the
    // key-encryption key, as the blob's flag says.
    bool short_key = vek.size() == 16;
    Buf vek_blob = der(0x30, der(0xA3, cat({der(0x82, {uint8_t(short_key ? 2 : 0), 0, 0, 0}),
                                            der(0x83, aes_wrap(short_key ? Buf(kek.begin(), kek.begin() + 16) : kek, vek))})));
    Buf loc(16);
    put_le64(loc, 0, 2);
    put_le64(loc, 8, 1);
    Buf dev(kBlocks * kBs);
    place(dev, 1, keybag_block(0x6B657973, {{kVolume, 2, vek_blob}, {kVolume, 3, loc}}, 2), kContainer);
    std::vector<Entry> ves;
    for (const auto& b : kek_blobs) ves.emplace_back(kVolume, 3, b);
    place(dev, 2, keybag_block(0x72656373, ves, claimed ? claimed : uint16_t(ves.size())), kVolume);
    Buf nx(kBs), vsb(kBs);
    std::copy(kContainer.begin(), kContainer.end(), nx.begin() + 72);
    put_le64(nx, 1296, 1);
    put_le64(nx, 1304, 1);
    std::copy(kVolume.begin(), kVolume.end(), vsb.begin() + 240);
    io::MemIo mem(dev);
    Rd rd;
    rd.device = &mem;
    rd.block_count = kBlocks;
    return unlock(rd, nx, vsb, std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()));
  }
};

// The 32-byte key a volume key gives: itself, or a 16-byte key widened with
// the SHA-256 of the key and the volume UUID.
Buf xts_key(const Buf& vek) {
  Buf k = vek;
  if (k.size() == 16) {
    auto h = crypto::sha256({std::span<const uint8_t>(vek), std::span<const uint8_t>(kVolume)});
    k.insert(k.end(), h.begin(), h.begin() + 16);
  }
  return k;
}

// Whether `key` encrypts like the XTS key made of these 32 bytes.
bool same_key(const Key& key, const Buf& k32) {
  if (!key) return false;
  crypto::Xts want{crypto::Aes::new_(std::span(k32).first(16)), crypto::Aes::new_(std::span(k32).subspan(16, 16))};
  Buf a(512), b(512);
  for (size_t i = 0; i < 512; ++i) a[i] = b[i] = uint8_t(i * 13);
  want.crypt(77, a, true);
  key->crypt(77, b, true);
  return a == b;
}

const Buf kIters1000 = {0x00, 0x03, 0xE8};  // 1000 in three bytes

TEST(ApfsUnlock, RightPasswordGivesTheVolumeKey) {
  for (size_t vek_len : {size_t(32), size_t(16)}) {
    SCOPED_TRACE(vek_len);
    Disk d;
    d.vek = vek_of(vek_len);
    d.kek_blobs = {kek_blob(d.kek, password_key(kPassword, 1000), kIters1000)};
    EXPECT_TRUE(same_key(d.unlock_with(kPassword), xts_key(d.vek)));
    EXPECT_FALSE(d.unlock_with("wrong"));
  }
}

TEST(ApfsUnlock, EntriesThatCannotUnlockAreSkipped) {
  Disk d;
  const Buf pk = password_key(kPassword, 1000);
  struct Case {
    const char* what;
    std::vector<Buf> blobs;
    bool unlocks;
  };
  const Case cases[] = {
      {"second of two matches", {kek_blob(d.kek, Buf(32, 0x77), kIters1000), kek_blob(d.kek, pk, kIters1000)}, true},
      {"iteration count 0", {kek_blob(d.kek, password_key(kPassword, 1), {0})}, false},
      {"iteration count 2^24 + 1", {kek_blob(d.kek, pk, {0x01, 0x00, 0x00, 0x01})}, false},
      // A length byte of 0x83 ends the search for the iteration count.
      {"unknown length form", {kek_blob(d.kek, pk, kIters1000, {0x80, 0x83, 0, 0, 0})}, false},
      {"not a blob", {Buf{0x04, 0x02, 0x01, 0x02}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.kek_blobs = c.blobs;
    EXPECT_EQ(bool(d.unlock_with(kPassword)), c.unlocks);
  }
}

TEST(ApfsKeybag, LocationKeyAndEntryCount) {
  Buf dev(kBlocks * kBs);
  // Three entries that fill the block; the count claims ten.
  std::vector<Entry> es;
  for (uint16_t t = 1; t <= 3; ++t) es.emplace_back(kVolume, t, Buf(1320, uint8_t(t)));
  place(dev, 1, keybag_block(0x72656373, es, 10), kVolume);
  io::MemIo mem(dev);
  Rd rd;
  rd.device = &mem;
  rd.block_count = kBlocks;
  auto got = rd.keybag(1, 1, kVolume, kTypeVolumeKeybag);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].tag, 3);
  EXPECT_EQ((*got)[2].data, Buf(1320, 3));
  EXPECT_FALSE(rd.keybag(1, 0, kVolume, kTypeVolumeKeybag));
  EXPECT_FALSE(rd.keybag(1, 17, kVolume, kTypeVolumeKeybag));
  EXPECT_FALSE(rd.keybag(1, 1, kContainer, kTypeVolumeKeybag));  // wrong key: checksum fails
  EXPECT_FALSE(rd.keybag(1, 1, kVolume, kTypeContainerKeybag));  // wrong type
  EXPECT_FALSE(rd.keybag(7, 2, kVolume, kTypeVolumeKeybag));     // past the device
}

}  // namespace
}  // namespace quorlin::fs::apfs
