// The drive pass reads chunks on several threads, each marking the
// positions of its chunk where the record hunt may act; the hunt then runs
// at the marked positions alone. These tests hold that against the hunt at
// every position: the same records, volumes, loose hits and classes, on
// disks made by real tools and on data built to look like many structures
// at once, and that several threads read a failing drive as one does.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>

#include "quorlin/bytes.hpp"
#include "quorlin/scan/internal.hpp"
#include "tests/scan/fault_io.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan {
namespace {

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

ScanOptions range(uint64_t start, uint32_t chunk) {
  ScanOptions o;
  o.start = start;
  o.length = UINT64_MAX;
  o.chunk_size = chunk;
  return o;
}

// What the pass found, volume by volume and record by record.
void expect_same(const ScanResult& want, const ScanResult& got, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(want.bytes_scanned, got.bytes_scanned);
  EXPECT_EQ(want.class_map, got.class_map);
  EXPECT_EQ(want.loose_hits, got.loose_hits);
  EXPECT_EQ(want.raw_candidates, got.raw_candidates);
  EXPECT_EQ(want.resume.has_value(), got.resume.has_value());
  ASSERT_EQ(want.records.size(), got.records.size());
  for (size_t i = 0; i < want.records.size(); ++i) EXPECT_EQ(want.records[i], got.records[i]) << "record " << i;
  ASSERT_EQ(want.volumes.size(), got.volumes.size());
  for (size_t i = 0; i < want.volumes.size(); ++i) {
    const auto &w = want.volumes[i], &g = got.volumes[i];
    EXPECT_EQ(w.start, g.start) << "volume " << i;
    EXPECT_EQ(w.size, g.size) << "volume " << i;
    EXPECT_EQ(w.recognized.kind, g.recognized.kind) << "volume " << i;
    EXPECT_EQ(w.evidence, g.evidence) << "volume " << i;
  }
}

// The pass with the hunt at every position on the reader thread alone,
// against the marked positions read and marked on four threads.
void expect_marks_change_nothing(io::Device dev, const ScanOptions& o, const std::string& what) {
  auto everywhere = scan_volumes(dev, o, flag(), [](ScanEvent) {}, PassThreads{0, true});
  auto marked = scan_volumes(dev, o, flag(), [](ScanEvent) {}, PassThreads{3, false});
  expect_same(everywhere, marked, what);
}

TEST(ScanHuntMarks, MarkedPositionsFindWhatEveryPositionFinds) {
  const struct {
    const char *fixture, *file;
  } disks[] = {
      {"scan", "gpt.img"},           {"scan", "mbr_damaged.img"},  {"damage", "gpt_damaged.img"},
      {"fat", "fat12.img"},          {"fat", "fat32.img"},         {"exfat", "exfat_4k.img"},
      {"lost_tables", "fat12few_63.img"}, {"hostile", "exfat_loop.img"}, {"ntfs", "full.img"},
      {"ext", "ext4_1k.img"},        {"hfs_scan", "hfs.img"},      {"hfs_scan", "text.img"},
      {"hfs_scan", "noise.img"},     {"apfs", "small.img"},        {"ufs", "ufs1_be_4k.img"},
      {"ufs", "ufs2_le_4k.img"},     {"xfs", "v5_sect4k.img"},     {"iso9660", "plain.iso"},
  };
  for (const auto& d : disks) {
    const std::string path = tests::fixture(d.fixture, d.file);
    auto dev = io::FileIo::open(path);
    ASSERT_TRUE(dev) << path;
    // Chunks of 4 KiB put many table runs, directories and nodes across a
    // chunk's end; a start 1,000 bytes in puts every position off the
    // sectors of the volumes.
    expect_marks_change_nothing(*dev, range(0, 65536), path);
    if ((*dev)->size() > (uint64_t(64) << 20)) continue;  // small chunks on the small disks only
    expect_marks_change_nothing(*dev, range(0, 4096), path + " in 4 KiB chunks");
    expect_marks_change_nothing(*dev, range(1000, 8192), path + " from 1000");
  }
}

// Sectors of random bytes, each stamped with the start of one structure
// the hunt or a collector looks for, so that nearly every test passes
// somewhere: boot-sector marks, MFT and index records, FAT and ext
// directory starts, FAT table starts and chains that continue across
// sectors, HFS node descriptors, APFS object types, UFS magics, and runs of
// zero sectors among them.
std::vector<uint8_t> stamped(size_t sectors, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> d(sectors * 512);
  for (auto& b : d) b = uint8_t(rng());
  uint16_t chain = 2;
  for (size_t s = 0; s < sectors; ++s) {
    std::span<uint8_t> p(d.data() + s * 512, 512);
    switch (rng() % 16) {
      case 0: p[510] = 0x55, p[511] = 0xAA; break;
      case 1: std::memcpy(p.data(), "FILE", 4), bytes::put_le16(p, 4, 0x30); break;
      case 2: std::memcpy(p.data(), "INDX", 4); break;
      case 3:
        std::memcpy(p.data(), ".          \x10", 12);
        std::memcpy(p.data() + 32, "..         \x10", 12);
        break;
      case 4: p[6] = 1, p[8] = '.'; break;
      case 5: p[0] = 0xF8, p[1] = 0xFF, p[2] = 0xFF, p[3] = 0xFF; [[fallthrough]];
      case 6:  // a FAT16 chain that the next sector may carry on
        for (size_t i = s % 2 ? 0 : 4; i < 512; i += 2) bytes::put_le16(p, i, ++chain);
        break;
      case 7: std::fill(p.begin(), p.end(), 0); break;
      case 8: p[8] = 0xFF, p[9] = 1, p[12] = 0, p[13] = 0; break;  // an HFS leaf node's descriptor
      case 9: bytes::put_le16(p, 24, uint16_t(std::array{1, 2, 3, 11, 12}[rng() % 5])); break;
      case 10: std::memcpy(p.data(), "H+\0\x04", 4); break;
      case 11: bytes::put_le16(p, 56, 0xEF53); break;
      case 14:  // a FAT32 table's sectors of one-cluster files
        for (size_t i = 0; i < 512; i += 4) bytes::put_le32(p, i, (i / 4 + s) % 4 ? 0x0FFFFFFF : 0);
        break;
      case 12:  // a UFS 2 magic where the bytes at a position 1,372 bytes before it look for one
        if (s > 2) bytes::put_le32(std::span<uint8_t>(d.data() + s * 512 - 1024, 512), 348, 0x19540119);
        break;
      case 13:  // a FAT16 table's sectors of one-cluster files and free entries, after a table start
        for (size_t i = 0; i < 512; i += 2) bytes::put_le16(p, i, (i / 2 + s) % 3 ? 0xFFFF : 0);
        break;
      default: break;  // random bytes
    }
  }
  // FAT16 tables whose later sectors open with free entries: taken as
  // a table only as the run before them goes on, one of them across the
  // end of a 64 KiB chunk.
  for (size_t first : {100, 127, 1023}) {
    if (first + 3 > sectors) break;
    std::span<uint8_t> t(d.data() + first * 512, 3 * 512);
    for (size_t i = 0; i < 768; ++i) bytes::put_le16(t, 2 * i, uint16_t(i % 256 < 64 ? 0 : i + 1));
    bytes::put_le32(t, 0, 0xFFFFFFF8);
  }
  return d;
}

TEST(ScanHuntMarks, StampedDataFindsTheSameAtMarkedPositions) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    auto dev = std::make_shared<io::MemIo>(stamped(4096, seed), "stamped");
    for (uint32_t chunk : {4096u, 65536u, 1u << 20})
      expect_marks_change_nothing(dev, range(0, chunk), "seed " + std::to_string(seed) + " chunk " + std::to_string(chunk));
    expect_marks_change_nothing(dev, range(1000, 8192), "seed " + std::to_string(seed) + " from 1000");
  }
}

// Every chunk as the reader hands it over.
std::vector<Chunk> read_all(io::Device dev, uint64_t chunk, PassThreads threads) {
  ReadAhead reader(dev, flag(), 0, dev->size(), chunk, threads);
  std::vector<Chunk> out;
  while (auto c = reader.next()) out.push_back(std::move(*c));
  return out;
}

TEST(ScanHuntMarks, ThreadsReadAFailingDriveAsOneThreadDoes) {
  const struct {
    uint64_t lo, hi;
  } cases[] = {
      {0, 512},              // the first sector of the drive
      {15 * 512, 17 * 512},  // inside a 16 KiB chunk
      {20000, 20001},        // one byte inside a sector
      {0, 65536},            // every sector of the first chunk
      {60000, 70000},        // the end of one chunk and its overlap, the start of the next
  };
  for (const auto& c : cases) {
    auto dev = std::make_shared<FaultIo>(stamped(256, 7));
    dev->bad_lo = c.lo, dev->bad_hi = c.hi;
    SCOPED_TRACE(std::to_string(c.lo) + ".." + std::to_string(c.hi));
    for (uint64_t chunk : {16384u, 65536u}) {
      auto one = read_all(dev, chunk, {0, false});
      auto four = read_all(dev, chunk, {3, false});
      ASSERT_EQ(one.size(), four.size());
      for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].buf, four[i].buf) << "chunk " << i;
        EXPECT_EQ(one[i].bad, four[i].bad) << "chunk " << i;
        EXPECT_EQ(one[i].marks, four[i].marks) << "chunk " << i;
        EXPECT_EQ(one[i].nonzero, four[i].nonzero) << "chunk " << i;
      }
      // The unreadable sectors are there, as zeros.
      for (uint64_t s = c.lo / 512; s < (c.hi + 511) / 512; ++s) {
        const auto& got = one[s * 512 / chunk];
        EXPECT_NE(std::find(got.bad.begin(), got.bad.end(), s), got.bad.end()) << "sector " << s;
      }
    }
  }
}

// A chunk whose every sector failed is read again at its first sector;
// when that read answers, the hunt sees the sector as read, though the
// reader marked the zeros it had put there.
TEST(ScanHuntMarks, FirstSectorReadAgainIsHuntedAsRead) {
  std::vector<uint8_t> d(256 * 1024, 0x41);
  std::memcpy(d.data(), ".          \x10", 12);
  std::memcpy(d.data() + 32, "..         \x10", 12);
  for (PassThreads threads : {PassThreads{0, true}, PassThreads{0, false}, PassThreads{3, false}}) {
    auto dev = std::make_shared<FaultIo>(d);
    dev->bad_lo = 0, dev->bad_hi = 32768, dev->flaky = 512;
    dev->flaky_misses = 2;  // the sector's two tries in the tolerant read
    auto r = scan_volumes(dev, range(0, 32768), flag(), [](ScanEvent) {}, threads);
    SCOPED_TRACE("helpers " + std::to_string(threads.helpers) + (threads.mark_all ? ", every position" : ""));
    ASSERT_FALSE(r.class_map.empty());
    EXPECT_EQ(r.class_map[0], kClassUnreadable);
    EXPECT_EQ(dev->misses.load(), 3u);  // and the pass's own read answered
    EXPECT_NE(std::find(r.loose_hits.begin(), r.loose_hits.end(), Evidence{0, kFatDirectory}), r.loose_hits.end());
  }
}

}  // namespace
}  // namespace quorlin::scan
