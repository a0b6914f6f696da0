// Pieces of the Btrfs reader on hand-made bytes: superblock checks, the
// chunk map's RAID arithmetic, directory entries and the three
// decompressors (LZO1X checked against liblzo2 on valid streams).
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <random>

#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/fs/btrfs/internal.hpp"

namespace quorlin::fs::btrfs {
namespace {

using bytes::put_le16;
using bytes::put_le32;
using bytes::put_le64;

std::vector<uint8_t> text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "row " + std::to_string(i % 113) + " of some text " + std::to_string(i) + "\n";
  return {s.begin(), s.begin() + ptrdiff_t(n)};
}
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(r());
  return out;
}

// ---------------------------------------------------------------------------
// Superblock.

void seal(std::vector<uint8_t>& b, uint16_t type) {
  put_le16(b, 0xC4, type);
  std::span<const uint8_t> covered(b.data() + 32, b.size() - 32);
  std::fill(b.begin(), b.begin() + 32, 0);
  if (type == kCsumCrc32c) put_le32(b, 0, checksum::crc32c(covered));
  if (type == kCsumXxhash) put_le64(b, 0, checksum::xxhash64(covered));
  if (type == kCsumSha256) {
    auto d = crypto::sha256(covered);
    std::copy(d.begin(), d.end(), b.begin());
  }
  if (type == kCsumBlake2) {
    auto d = crypto::blake2b_256(covered);
    std::copy(d.begin(), d.end(), b.begin());
  }
}

std::vector<uint8_t> superblock(uint64_t at, uint32_t sector = 4096, uint32_t node = 16384, uint16_t csum = 0) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data() + 0x40, "_BHRfS_M", 8);
  put_le64(b, 0x30, at);
  put_le64(b, 0x48, 7);
  put_le64(b, 0x70, 1 << 30);
  put_le32(b, 0x90, sector);
  put_le32(b, 0x94, node);
  std::memcpy(b.data() + 0x12B, "label", 5);
  seal(b, csum);
  return b;
}

TEST(BtrfsSuperblock, ChecksumsOfEveryKnownTypeAreVerified) {
  struct Case {
    uint16_t type;
    const char* shown;
  };
  // BLAKE2b is verified like the others; only an unknown type is not.
  for (auto [type, shown] : {Case{0, "crc32c"}, Case{1, "xxhash64"}, Case{2, "sha256"}, Case{3, "blake2b"}}) {
    auto b = superblock(0x10000, 4096, 16384, type);
    auto sb = Sb::parse(b, 0x10000);
    ASSERT_TRUE(sb) << type;
    EXPECT_EQ(sb->props().rows[10].value, shown);
    b[0x200] ^= 1;
    EXPECT_FALSE(Sb::parse(b, 0x10000)) << type;
  }
  auto b = superblock(0x10000);
  put_le16(b, 0xC4, 7);
  b[0] ^= 0xFF;  // nothing to check it against
  auto sb = Sb::parse(b, 0x10000);
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->props().rows[10].value, "unknown (7, not verified)");
}

TEST(BtrfsSuperblock, GeometryChecks) {
  EXPECT_TRUE(Sb::parse(superblock(0x10000), 0x10000));
  EXPECT_FALSE(Sb::parse(superblock(0x10000), 0x4000000));  // bytenr differs from where it was read
  EXPECT_FALSE(Sb::parse(superblock(0x10000, 4096, 2048), 0x10000));
  EXPECT_FALSE(Sb::parse(superblock(0x10000, 65536, 16384), 0x10000));
  EXPECT_FALSE(Sb::parse(superblock(0x10000, 4096, 12288), 0x10000));
  EXPECT_FALSE(Sb::parse(superblock(0x10000, 4096, 131072), 0x10000));
  auto big = superblock(0x10000);
  put_le32(big, 0xA0, 2049);
  seal(big, 0);
  EXPECT_FALSE(Sb::parse(big, 0x10000));
  auto empty = superblock(0x10000);
  put_le64(empty, 0x70, 0);
  seal(empty, 0);
  EXPECT_FALSE(Sb::parse(empty, 0x10000));
}

TEST(BtrfsSuperblock, BackupRootsAndDeviceSize) {
  auto b = superblock(0x10000);
  auto slot = [&](int i, uint64_t root, uint64_t gen, uint8_t level) {
    put_le64(b, 0xB2B + 168 * i, root);
    put_le64(b, 0xB2B + 168 * i + 8, gen);
    b[0xB2B + 168 * i + 152] = level;
  };
  slot(0, 0, 5, 0);
  slot(1, 1000, 6, 1);
  slot(2, 2000, 7, 8);
  slot(3, 3000, 8, 0);
  seal(b, 0);
  auto sb = Sb::parse(b, 0x10000);
  ASSERT_TRUE(sb);
  ASSERT_EQ(sb->backup_roots.size(), 2u);
  EXPECT_EQ(sb->backup_roots[0], (Root{1000, 6, 1}));
  EXPECT_EQ(sb->backup_roots[1], (Root{3000, 8, 0}));
  EXPECT_EQ(sb->label, "label");
  EXPECT_EQ(sb->volume_size(), 1u << 30);  // dev_item.total_bytes is 0

  // A device exactly large enough for the primary copy holds it; one byte
  // less does not.
  std::vector<uint8_t> disk(0x10000 + 4096, 0);
  std::copy(b.begin(), b.end(), disk.begin() + 0x10000);
  EXPECT_TRUE(read_sb(io::MemIo(disk)));
  disk.pop_back();
  EXPECT_FALSE(read_sb(io::MemIo(disk)));
}

// ---------------------------------------------------------------------------
// Chunk map.

Chunk chunk(uint64_t type, std::vector<std::pair<uint64_t, uint64_t>> stripes, uint16_t sub = 0) {
  Chunk c;
  c.start = 1 << 20;
  c.length = 1 << 30;
  c.type = type;
  c.stripe_len = 65536;
  c.sub_stripes = sub;
  c.stripes = std::move(stripes);
  return c;
}

TEST(BtrfsChunk, StripeArithmetic) {
  struct Case {
    uint64_t type;
    uint16_t sub;
    size_t n;
    uint64_t devid;
    uint64_t off;
    uint64_t want_dev;
    uint64_t want_len;
  };
  const uint64_t base = 100 << 20;  // stripe i lies at base + i MiB
  constexpr Case kCases[] = {
      // RAID10, 4 stripes, 2 sub-stripes: stripe number 3 → index 2, row 1.
      {kData | kRaid10, 2, 4, 9, 196608 + 5, 65536 + (100 << 20) + (2 << 20) + 5, 65536 - 5},
      // RAID10 with sub_stripes 0 acts as 1.
      {kData | kRaid10, 0, 4, 9, 196608, (100 << 20) + (3 << 20), 65536},
      // RAID5, 3 stripes: stripe number 2 → row 1, index 1.
      {kData | kRaid5, 0, 3, 9, 131072, 65536 + (100 << 20) + (1 << 20), 65536},
      // RAID6, 4 stripes: 2 data stripes, stripe number 3 → row 1, index 2.
      {kData | kRaid6, 0, 4, 9, 196608, 65536 + (100 << 20) + (2 << 20), 65536},
      // RAID0, 2 stripes: stripe number 3 → index 1, row 1.
      {kData | kRaid0, 0, 2, 9, 196608 + 10, 65536 + (100 << 20) + (1 << 20) + 10, 65536 - 10},
      // DUP and RAID1 serve from the first copy on this device.
      {kMetadata | kDup, 0, 2, 9, 4096, (100 << 20) + 4096, (1u << 30) - 4096},
  };
  for (const auto& c : kCases) {
    std::vector<std::pair<uint64_t, uint64_t>> s;
    for (size_t i = 0; i < c.n; ++i) s.emplace_back(c.devid, base + (uint64_t(i) << 20));
    auto m = chunk(c.type, s, c.sub).map(c.devid, c.off, nullptr);
    ASSERT_TRUE(m) << c.type;
    EXPECT_EQ(m->first, c.want_dev) << c.type;
    EXPECT_EQ(m->second, c.want_len) << c.type;
  }
}

TEST(BtrfsChunk, WhatThisDeviceCannotServe) {
  std::string why;
  auto raid1 = chunk(kData | kRaid1, {{1, 1000}, {2, 5000}});
  auto m = raid1.map(2, 10, &why);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, 5010u);
  EXPECT_FALSE(raid1.missing_on(2));
  EXPECT_FALSE(raid1.map(3, 10, &why));
  EXPECT_EQ(why, kStripedMsg);
  auto raid0 = chunk(kData | kRaid0, {{1, 0}, {2, 0}});
  EXPECT_TRUE(raid0.missing_on(1));
  EXPECT_FALSE(raid0.map(1, 0, &why));
  EXPECT_EQ(why, kStripedMsg);
  EXPECT_FALSE(raid1.map(1, 1u << 30, &why));
  EXPECT_EQ(why, "offset past the chunk");
  auto flat = chunk(kData | kRaid0, {{1, 0}});
  flat.stripe_len = 0;
  EXPECT_FALSE(flat.map(1, 0, &why));
  EXPECT_EQ(why, "chunk without a stripe length");
  auto raid5 = chunk(kData | kRaid5, {{1, 0}});
  EXPECT_FALSE(raid5.map(1, 0, &why));
  EXPECT_EQ(why, "RAID5/6 chunk without data stripes");
  auto far = chunk(kData, {{1, UINT64_MAX - 5}});
  EXPECT_FALSE(far.map(1, 10, &why));
  EXPECT_EQ(why, "chunk past the device");
  EXPECT_EQ(chunk(kData | kRaid1 | kDup, {{1, 0}}).profile(), "unknown");
  EXPECT_EQ(chunk(kSystem, {{1, 0}}).profile(), "SINGLE");
}

TEST(BtrfsChunk, ParseRefusesBrokenItems) {
  std::vector<uint8_t> item(48 + 32, 0);
  put_le64(item, 0, 4096);
  put_le16(item, 44, 1);
  put_le64(item, 48, 1);
  EXPECT_TRUE(Chunk::parse(Key{256, kChunkItem, 1 << 20}, item));
  EXPECT_FALSE(Chunk::parse(Key{256, kChunkItem, UINT64_MAX - 100}, item));  // end overflows
  put_le16(item, 44, 2);
  EXPECT_FALSE(Chunk::parse(Key{256, kChunkItem, 0}, item));  // stripes past the item
  put_le16(item, 44, 0);
  EXPECT_FALSE(Chunk::parse(Key{256, kChunkItem, 0}, item));
}

// ---------------------------------------------------------------------------
// Directory entries.

void add_entry(std::vector<uint8_t>& out, const std::string& name, const std::string& data, uint64_t obj) {
  std::vector<uint8_t> e(30 + name.size() + data.size(), 0);
  put_le64(e, 0, obj);
  e[8] = kInodeItem;
  put_le16(e, 25, uint16_t(data.size()));
  put_le16(e, 27, uint16_t(name.size()));
  e[29] = 1;
  std::copy(name.begin(), name.end(), e.begin() + 30);
  std::copy(data.begin(), data.end(), e.begin() + 30 + ptrdiff_t(name.size()));
  out.insert(out.end(), e.begin(), e.end());
}

TEST(BtrfsDirItems, EntriesBackToBackAndWhereTheyEnd) {
  EXPECT_TRUE(dir_items(std::vector<uint8_t>(29, 0)).empty());
  EXPECT_TRUE(dir_items(std::vector<uint8_t>(30, 0)).empty());  // name length 0
  std::vector<uint8_t> two;
  add_entry(two, "first", "", 300);
  add_entry(two, "user.x", "value", 301);
  auto got = dir_items(two);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::string(got[0].name.begin(), got[0].name.end()), "first");
  EXPECT_EQ(got[1].location.objectid, 301u);
  EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "value");
  // A second entry running past the item is dropped.
  auto cut = two;
  cut.resize(cut.size() - 2);
  EXPECT_EQ(dir_items(cut).size(), 1u);
  // Fewer than 30 spare bytes after an entry end the walk.
  std::vector<uint8_t> one;
  add_entry(one, "only", "", 5);
  one.resize(one.size() + 29, 0xFF);
  EXPECT_EQ(dir_items(one).size(), 1u);
}

TEST(BtrfsRefNames, InodeRefAndExtref) {
  std::vector<uint8_t> ref(10 + 3 + 10 + 2, 0);
  put_le16(ref, 8, 3);
  std::memcpy(ref.data() + 10, "abc", 3);
  put_le16(ref, 13 + 8, 2);
  std::memcpy(ref.data() + 23, "de", 2);
  auto names = ref_names(Key{300, kInodeRef, 256}, ref);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], (std::pair<uint64_t, std::string>{256, "abc"}));
  EXPECT_EQ(names[1].second, "de");
  std::vector<uint8_t> ext(18 + 4, 0);
  put_le64(ext, 0, 777);
  put_le16(ext, 16, 4);
  std::memcpy(ext.data() + 18, "\xff" "bad", 4);
  auto e = ref_names(Key{300, kInodeExtref, 1234}, ext);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].first, 777u);
  EXPECT_EQ(e[0].second, "\xEF\xBF\xBD" "bad");  // invalid UTF-8 replaced
}

// Inodes in a leaf: each item is parsed from its own bytes only, and an
// item whose data lies past the node is passed over.
TEST(BtrfsLeafInodes, EachItemWithinItsOwnBytes) {
  std::vector<uint8_t> leaf(4096, 0);
  put_le32(leaf, 96, 3);
  auto item = [&](int j, uint64_t obj, uint32_t off, uint32_t size) {
    const size_t at = kHeader + kItem * j;
    put_le64(leaf, at, obj);
    leaf[at + 8] = kInodeItem;
    put_le32(leaf, at + 17, off);
    put_le32(leaf, at + 21, size);
  };
  // A short item (100 bytes) right before a full one: read into its
  // neighbour it would look like an inode.
  item(0, 300, 3000, 100);
  item(1, 301, 3100, 160);
  item(2, 302, 4000, 160);  // past the node's end
  put_le64(leaf, kHeader + 3100 + 16, 12345);  // item 1's size
  auto got = leaf_inodes(leaf);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 301u);
  EXPECT_EQ(got[0].second.size, 12345u);
  put_le32(leaf, 96, 1000);  // a count past the node ends at its end
  EXPECT_EQ(leaf_inodes(leaf).size(), 1u);
}

// ---------------------------------------------------------------------------
// zlib and Zstandard.

std::vector<uint8_t> zlib_of(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 6), Z_OK);
  out.resize(n);
  return out;
}

TEST(BtrfsDecompress, ZlibLimits) {
  const auto plain = text(10000);
  const auto z = zlib_of(plain);
  auto a = decompress(1, z, 4096, 4096);
  ASSERT_TRUE(a);
  EXPECT_TRUE(*a == std::vector<uint8_t>(plain.begin(), plain.begin() + 4096));
  auto b = decompress(1, z, 20000, 4096);
  ASSERT_TRUE(b);
  EXPECT_TRUE(*b == plain);
  auto zero = decompress(1, std::vector<uint8_t>{1, 2, 3}, 0, 4096);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto big = decompress(1, zlib_of(std::vector<uint8_t>(20 << 20, 'x')), 20 << 20, 4096);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 8u << 20);
  // A stream that turns corrupt keeps the whole steps decoded before the
  // one that met the damage: a block of the reserved type after 200000
  // good bytes.
  auto long_text = text(400000);
  z_stream d{};
  ASSERT_EQ(deflateInit(&d, 6), Z_OK);
  std::vector<uint8_t> broken(compressBound(uLong(long_text.size())) + 64);
  d.next_in = long_text.data();
  d.avail_in = 200000;
  d.next_out = broken.data();
  d.avail_out = uInt(broken.size());
  ASSERT_EQ(deflate(&d, Z_FULL_FLUSH), Z_OK);
  const size_t boundary = broken.size() - d.avail_out;
  d.avail_in = uInt(long_text.size() - 200000);
  ASSERT_EQ(deflate(&d, Z_FINISH), Z_STREAM_END);
  broken.resize(broken.size() - d.avail_out);
  deflateEnd(&d);
  broken[boundary] = 0x07;
  auto part = decompress(1, broken, long_text.size(), 4096);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 200000u / 16384 * 16384);
  EXPECT_TRUE(std::equal(part->begin(), part->end(), long_text.begin()));
  EXPECT_FALSE(decompress(0, z, 100, 4096));
  EXPECT_FALSE(decompress(4, z, 100, 4096));
}

TEST(BtrfsDecompress, ZstandardFrames) {
  const auto plain = text(300000);
  std::vector<uint8_t> z(ZSTD_compressBound(plain.size()));
  z.resize(ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3));
  auto got = decompress(3, z, plain.size(), 4096);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == plain);
  auto zero = decompress(3, z, 0, 4096);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_FALSE(decompress(3, std::vector<uint8_t>{0x28, 0xB5, 0x2F}, 10, 4096));
  // A skippable frame first.
  std::vector<uint8_t> skip{0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
  skip.insert(skip.end(), z.begin(), z.end());
  EXPECT_FALSE(decompress(3, skip, plain.size(), 4096));
  // A window of 256 MiB (window descriptor 0x90) is refused; 128 MiB is not.
  std::vector<uint8_t> wide{0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x90, 0x01, 0x00, 0x00};
  EXPECT_FALSE(decompress(3, wide, 100, 4096));
  wide[5] = 0x88;
  EXPECT_TRUE(decompress(3, wide, 100, 4096));
}

// ---------------------------------------------------------------------------
// LZO: the per-sector framing around LZO1X segments.

// Frames segments the way the kernel does: a 4-byte total, then a 4-byte
// length before each segment, no header across a sector boundary.
std::vector<uint8_t> frame(const std::vector<std::vector<uint8_t>>& segments, uint32_t s = 4096) {
  std::vector<uint8_t> out(4, 0);
  for (const auto& seg : segments) {
    if (s - out.size() % s < 4) out.resize((out.size() / s + 1) * s, 0);
    std::vector<uint8_t> len(4);
    put_le32(len, 0, uint32_t(seg.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), seg.begin(), seg.end());
  }
  put_le32(out, 0, uint32_t(out.size()));
  return out;
}

std::vector<uint8_t> lzo_compress(const std::vector<uint8_t>& in, bool best) {
  static const int init = lzo_init();
  EXPECT_EQ(init, LZO_E_OK);
  std::vector<uint8_t> out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<uint8_t> work(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
  lzo_uint n = 0;
  int rc = best ? lzo1x_999_compress(in.data(), in.size(), out.data(), &n, work.data())
                : lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data());
  EXPECT_EQ(rc, LZO_E_OK);
  out.resize(n);
  return out;
}

TEST(BtrfsLzo, AgreesWithLiblzo2OnValidStreams) {
  std::vector<uint8_t> data;
  for (const auto& piece : {text(20000), noise(9000, 1), std::vector<uint8_t>(7000, 0), text(3000)})
    data.insert(data.end(), piece.begin(), piece.end());
  for (bool best : {false, true}) {
    std::vector<std::vector<uint8_t>> segs;
    for (size_t at = 0; at < data.size(); at += 4096) {
      std::vector<uint8_t> sector(data.begin() + ptrdiff_t(at),
                                  data.begin() + ptrdiff_t(std::min(data.size(), at + 4096)));
      auto c = lzo_compress(sector, best);
      // liblzo2's own decoder reads the same segment back.
      std::vector<uint8_t> check(sector.size());
      lzo_uint n = check.size();
      ASSERT_EQ(lzo1x_decompress_safe(c.data(), c.size(), check.data(), &n, nullptr), LZO_E_OK);
      ASSERT_TRUE(check == sector);
      std::vector<uint8_t> ours;
      EXPECT_TRUE(lzo1x_segment(c, ours, 1 << 20));
      EXPECT_TRUE(ours == sector) << at;
      segs.push_back(std::move(c));
    }
    auto got = decompress(2, frame(segs), data.size(), 4096);
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data) << best;
  }
}

// A segment of literals only, then the end-of-stream instruction.
std::vector<uint8_t> literal_segment(const std::vector<uint8_t>& lits, bool end = true) {
  std::vector<uint8_t> s;
  const size_t k = lits.size();
  if (k <= 238) {
    s.push_back(uint8_t(17 + k));
  } else {
    s.push_back(0);
    size_t rest = k - 3 - 15;
    while (rest > 255) {
      s.push_back(0);
      rest -= 255;
    }
    s.push_back(uint8_t(rest));
  }
  s.insert(s.end(), lits.begin(), lits.end());
  if (end) s.insert(s.end(), {0x11, 0, 0});
  return s;
}

TEST(BtrfsLzo, DamageAndFramingEdges) {
  // A first byte of 18: one literal, then a byte below 16 is a two-byte
  // match.
  std::vector<uint8_t> out;
  EXPECT_TRUE(lzo1x_segment(std::vector<uint8_t>{18, 'A', 0x00, 0x00, 0x11, 0, 0}, out, 100));
  EXPECT_EQ(std::string(out.begin(), out.end()), "AAA");
  // 0x11 0 0 alone ends a segment that produced nothing.
  out.clear();
  EXPECT_TRUE(lzo1x_segment(std::vector<uint8_t>{0x11, 0, 0}, out, 100));
  EXPECT_TRUE(out.empty());

  // A match reaching 5 back after 3 bytes fails; the sector is padded and
  // the next segment starts at its boundary.
  const std::vector<uint8_t> far{20, 'a', 'b', 'c', 0x50, 0x00, 0x11, 0, 0};
  auto got = decompress(2, frame({far, literal_segment({'x', 'y', 'z'})}), 10000, 4096);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4096u + 3);
  EXPECT_EQ(std::string(got->begin(), got->begin() + 3), "abc");
  EXPECT_TRUE(std::all_of(got->begin() + 3, got->begin() + 4096, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::string(got->begin() + 4096, got->end()), "xyz");

  // A first segment that fails after 1000 bytes gives them and 3096 zeros.
  auto thousand = literal_segment(text(1000), false);
  thousand.push_back(0x50);  // a match with its distance byte missing
  got = decompress(2, frame({thousand, literal_segment({'q'})}), 10000, 4096);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4097u);
  EXPECT_TRUE(std::equal(got->begin(), got->begin() + 1000, text(1000).begin()));
  EXPECT_EQ((*got)[4096], 'q');

  // A header that would start at 4094 is taken from 4096: a first segment
  // of 4086 bytes ends 2 bytes before the boundary.
  auto first = literal_segment(text(4066));
  ASSERT_EQ(first.size(), 4086u);
  auto framed = frame({first, literal_segment({'x', 'y', 'z'})});
  ASSERT_EQ(bytes::le32(framed, 4096), 7u);
  got = decompress(2, framed, 10000, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4069u);
  EXPECT_EQ(std::string(got->end() - 3, got->end()), "xyz");

  // Totals: fewer than 4 bytes give none, below 8 nothing, a total past the
  // stored bytes is cut to them, a wanted length of 0 gives nothing.
  EXPECT_FALSE(decompress(2, std::vector<uint8_t>{7, 0, 0}, 10, 4096));
  std::vector<uint8_t> seven{7, 0, 0, 0, 1, 0, 0, 0};
  auto empty = decompress(2, seven, 10, 4096);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto longer = frame({literal_segment({'k'})});
  put_le32(longer, 0, 1 << 30);
  got = decompress(2, longer, 10, 4096);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "k");
  got = decompress(2, longer, 0, 4096);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace quorlin::fs::btrfs
