// Boot-sector, superblock and ext directory-block records: field tables for
// hand-laid sectors where a field's rule needs pinning, then whole scans of
// the tool-made scan disks, whose records must sit at the volumes' true
// offsets (checked against dumpe2fs for the ext superblock copies and
// against debugfs for the directory inodes), and none over random bytes or
// text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/checkers/ckfat.hpp"
#include "quorlin/io.hpp"
#include "quorlin/scan.hpp"
#include "quorlin/scan/record_scans.hpp"
#include "quorlin/scan/records/volumes/volume_records.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan {
namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;
using bytes::put_le16;
using bytes::put_le32;
using bytes::put_le64;

std::vector<uint8_t> fat16_sector() {
  std::vector<uint8_t> s(512);
  s[0] = 0xEB, s[1] = 0x3C, s[2] = 0x90;
  std::memcpy(&s[3], "MSWIN4.1", 8);
  put_le16(s, 11, 512);
  s[13] = 4;
  put_le16(s, 14, 1);
  s[16] = 2;
  put_le16(s, 17, 512);
  put_le16(s, 19, 0);
  put_le32(s, 32, 200000);
  s[21] = 0xF8;
  put_le16(s, 22, 200);
  s[510] = 0x55, s[511] = 0xAA;
  return s;
}

TEST(BootRecords, Fat16FieldsAndRoot) {
  auto s = fat16_sector();
  auto r = scnitems::boot_record(FsKind::Fat16, s, 1000000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0x101u);
  Bytes p = r->payload;
  ASSERT_EQ(p.size(), 80u);
  EXPECT_EQ(le32(p, 0), 16u);
  EXPECT_EQ(le32(p, 4), 2048u);
  EXPECT_EQ(le64(p, 8), 217600u);
  EXPECT_EQ(le64(p, 16), 205312u);
  EXPECT_EQ(le32(p, 24), 16384u);
  EXPECT_EQ(le64(p, 28), 512u);
  EXPECT_EQ(le64(p, 36), 200u * 512);
  EXPECT_EQ(le32(p, 44), 2u);
  EXPECT_EQ(le32(p, 48), 1u);
  EXPECT_EQ(le32(p, 52), 512u);
  EXPECT_EQ(le16(p, 56), 0u);
  EXPECT_EQ(le64(p, 58), 200000ull * 512);
  EXPECT_EQ(le64(p, 72), 1000000u);
  EXPECT_EQ(scnitems::fat_root(p), 1000000u + 205312u);

  // 500 root entries fill 31.25 sectors: the data area starts at the next
  // whole sector.
  put_le16(s, 17, 500);
  r = scnitems::boot_record(FsKind::Fat16, s, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(le64(r->payload, 8), (1 + 400 + 32) * 512u - 4096);
  EXPECT_EQ(le32(r->payload, 24), 16000u);
}

TEST(BootRecords, Fat32RootIsAClusterAndExfatShiftsAreCapped) {
  std::vector<uint8_t> s(512);
  s[0] = 0xEB, s[1] = 0x58, s[2] = 0x90;
  put_le16(s, 11, 512);
  s[13] = 8;
  put_le16(s, 14, 32);
  s[16] = 2;
  put_le32(s, 32, 1 << 20);
  put_le32(s, 36, 1000);
  s[42] = 7, s[43] = 9;
  put_le32(s, 44, 5);
  s[510] = 0x55, s[511] = 0xAA;
  auto r = scnitems::boot_record(FsKind::Fat32, s, 4096);
  ASSERT_TRUE(r);
  Bytes p = r->payload;
  const uint64_t c0 = (32 + 2000) * 512ull - 2 * 4096;
  EXPECT_EQ(le32(p, 0), 32u);
  EXPECT_EQ(le64(p, 8), c0);
  EXPECT_EQ(le64(p, 16), 5u);
  EXPECT_EQ(le32(p, 24), 0u);
  EXPECT_EQ(p[56], 7);
  EXPECT_EQ(p[57], 9);
  EXPECT_EQ(scnitems::fat_root(p), 4096 + c0 + 5 * 4096);

  std::vector<uint8_t> x(512);
  x[108] = 13, x[109] = 3, x[110] = 1, x[106] = 1, x[104] = 0, x[105] = 1;
  put_le64(x, 72, 1000);
  put_le32(x, 80, 24), put_le32(x, 84, 8), put_le32(x, 88, 40), put_le32(x, 96, 4);
  r = scnitems::boot_record(FsKind::ExFat, x, 0);
  ASSERT_TRUE(r);
  p = r->payload;
  EXPECT_EQ(le32(p, 0), 64u);
  EXPECT_EQ(le32(p, 4), 32768u);
  EXPECT_EQ(le64(p, 8), 40 * 4096ull - 65536);
  EXPECT_EQ(le64(p, 16), 4u);
  EXPECT_EQ(le64(p, 28), 24 * 4096ull);
  EXPECT_EQ(le32(p, 48), 3u);
  EXPECT_EQ(le32(p, 52), 4096u);
  EXPECT_EQ(p[56], 1);
  EXPECT_EQ(p[57], 0);
  EXPECT_EQ(le64(p, 58), 1000 * 4096ull);
  EXPECT_FALSE(scnitems::fat_root(p));
}

TEST(BootRecords, NtfsLargeClustersAndSignedSizes) {
  std::vector<uint8_t> s(512);
  s[0] = 0xEB, s[1] = 0x52, s[2] = 0x90;
  std::memcpy(&s[3], "NTFS    ", 8);
  put_le16(s, 11, 512);
  s[13] = 0xF4;
  put_le64(s, 40, 1ull << 30);
  put_le64(s, 48, 4);
  put_le64(s, 56, 2);
  s[64] = 0xF6;
  s[68] = 1;
  s[510] = 0x55, s[511] = 0xAA;
  auto r = scnitems::boot_record(FsKind::Ntfs, s, 7 * 512);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0x201u);
  Bytes p = r->payload;
  ASSERT_EQ(p.size(), 48u);
  EXPECT_EQ(le32(p, 0), 2u << 20);
  EXPECT_EQ(le32(p, 4), 1024u);
  EXPECT_EQ(le64(p, 8), 8ull << 20);
  EXPECT_EQ(le64(p, 16), 4ull << 20);
  EXPECT_EQ(le32(p, 24), 2u << 20);
  EXPECT_EQ(le32(p, 28), 512u);
  EXPECT_EQ(le64(p, 32), 512ull << 30);
  EXPECT_EQ(le64(p, 40), 7 * 512u);
}

TEST(BootRecords, ExtRevisionZeroTimesAndRefusals) {
  std::vector<uint8_t> s(1024);
  put_le16(s, 56, 0xEF53);
  put_le32(s, 4, 8192);
  put_le32(s, 0, 2048);
  put_le32(s, 24, 9);  // capped at 6
  put_le32(s, 48, 1);
  put_le32(s, 84, 99), put_le16(s, 88, 256), put_le16(s, 90, 3);
  put_le32(s, 588, 1), put_le32(s, 592, 77);
  auto r = scnitems::boot_record(FsKind::Ext2, s, 1024);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0x301u);
  Bytes p = r->payload;
  ASSERT_EQ(p.size(), 210u);
  EXPECT_EQ(le32(p, 0), 65536u);
  EXPECT_EQ(le64(p, 8), 8192u);
  EXPECT_EQ(le64(p, 20), 8192ull * 65536);
  EXPECT_EQ(le32(p, 36), 11u);
  EXPECT_EQ(le16(p, 40), 128u);
  EXPECT_EQ(le16(p, 42), 0xFFFFu);
  EXPECT_EQ(le64(p, 54), 116444736000000000ull);
  EXPECT_EQ(le64(p, 62), 116444736010000000ull);
  EXPECT_EQ(le32(p, 112), 2u);
  EXPECT_EQ(le32(p, 152), 0xFFFFFFFFu);
  EXPECT_EQ(le32(p, 170), 0xFFFFFFFFu);  // sparse_super2 not set
  EXPECT_EQ(le64(p, 202), 1024u);

  put_le32(s, 76, 1);
  put_le32(s, 92, 0x204);  // journal, sparse_super2
  put_le32(s, 224, 8);
  r = scnitems::boot_record(FsKind::Ext3, s, 0);
  ASSERT_TRUE(r);
  p = r->payload;
  EXPECT_EQ(le32(p, 36), 99u);
  EXPECT_EQ(le16(p, 40), 256u);
  EXPECT_EQ(le16(p, 42), 3u);
  EXPECT_EQ(le32(p, 112), 3u);
  EXPECT_EQ(le32(p, 152), 8u);
  EXPECT_EQ(le32(p, 170), 1u);
  EXPECT_EQ(le32(p, 174), 77u);
  // A 512-byte capture ends before the backup-group fields.
  r = scnitems::boot_record(FsKind::Ext3, Bytes(s).first(512), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(le32(r->payload, 170), 0xFFFFFFFFu);

  put_le16(s, 56, 0);
  EXPECT_FALSE(scnitems::boot_record(FsKind::Ext4, s, 0));
  put_le16(s, 56, 0xEF53);
  EXPECT_FALSE(scnitems::boot_record(FsKind::Ext4, Bytes(s).first(511), 0));
  EXPECT_FALSE(scnitems::boot_record(FsKind::Refs, s, 0));
  EXPECT_FALSE(scnitems::boot_record(FsKind::Xfs, s, 0));
}

// One directory entry at a.
void entry(std::vector<uint8_t>& b, size_t a, uint32_t ino, uint16_t len, const std::string& name, uint8_t type = 2) {
  put_le32(b, a, ino);
  put_le16(b, a + 4, len);
  b[a + 6] = uint8_t(name.size());
  b[a + 7] = type;
  std::memcpy(&b[a + 8], name.data(), name.size());
}

struct DirCase {
  const char* what;
  std::vector<uint8_t> block;
  std::optional<std::array<uint32_t, 4>> want;  // covered, count, ".", ".."
};

std::vector<DirCase> dir_cases() {
  std::vector<DirCase> v;
  std::vector<uint8_t> b(4096);
  entry(b, 0, 12, 12, ".");
  entry(b, 12, 2, 12, "..");
  entry(b, 24, 13, 20, "report.txt", 1);
  entry(b, 44, 14, 4096 - 44, "pics");
  v.push_back({"last entry reaches the block end", b, {{4096, 4, 12, 2}}});
  std::vector<uint8_t> only(4096);
  entry(only, 0, 20, 12, ".");
  entry(only, 12, 12, 4096 - 12, "..");
  v.push_back({"only dot entries", only, {{4096, 2, 20, 12}}});
  auto slash = b;
  slash[44 + 9] = '/';
  v.push_back({"slash ends the walk", slash, {{44, 3, 12, 2}}});
  std::vector<uint8_t> two(1024);
  entry(two, 0, 30, 12, ".");
  entry(two, 12, 2, 500, "..");
  entry(two, 512, 31, 12, ".");
  entry(two, 524, 30, 500, "..");
  v.push_back({"next block at 512 ends the walk", two, {{512, 2, 30, 2}}});
  std::vector<uint8_t> cut(21, 0);
  entry(cut, 0, 12, 12, ".");
  cut[12 + 6] = 2;
  cut[20] = '.';
  v.push_back({"buffer ends inside ..", cut, std::nullopt});
  return v;
}

TEST(ExtDirRecords, WalkTable) {
  for (const auto& c : dir_cases()) {
    SCOPED_TRACE(c.what);
    auto p = scnmeta::ext_dir_record(c.block, 5 * 512);
    ASSERT_EQ(bool(p), bool(c.want));
    if (!p) continue;
    ASSERT_EQ(p->size(), 24u);
    EXPECT_EQ(le64(*p, 0), 5 * 512u);
    EXPECT_EQ((std::array<uint32_t, 4>{le32(*p, 8), le32(*p, 12), le32(*p, 16), le32(*p, 20)}), *c.want);
  }
  // The second block of two is a record of its own from its own position.
  auto two = dir_cases()[3].block;
  auto p = scnmeta::ext_dir_record(Bytes(two).subspan(512), 512);
  ASSERT_TRUE(p);
  EXPECT_EQ(le32(*p, 16), 31u);
}

ScanResult scan_file(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev);
  ScanOptions o;
  o.length = UINT64_MAX;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  return scan(*dev, o, cancel, [](ScanEvent) {});
}

ScanResult scan_bytes(std::vector<uint8_t> d) {
  ScanOptions o;
  o.length = UINT64_MAX;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  return scan(std::make_shared<io::MemIo>(std::move(d), "mem"), o, cancel, [](ScanEvent) {});
}

std::multimap<uint32_t, uint64_t> positions(const ScanResult& r) {
  std::multimap<uint32_t, uint64_t> out;
  for (const auto& rec : r.records) {
    // The ext record's statistics come before its position, its last field.
    size_t at = rec.code == 0x101 ? 72 : rec.code == 0x201 ? 40 : rec.code == 0x301 ? rec.payload.size() - 8 : 0;
    if (rec.code == 0x101 || rec.code == 0x201 || rec.code == 0x301 || rec.code == 0x302)
      out.emplace(rec.code, le64(rec.payload, at));
  }
  return out;
}

bool has(const std::multimap<uint32_t, uint64_t>& m, uint32_t code, uint64_t pos) {
  auto [a, b] = m.equal_range(code);
  for (auto i = a; i != b; ++i)
    if (i->second == pos) return true;
  return false;
}

// One volume of a fixture disk copied out to a file of its own.
std::string slice(const std::string& disk, uint64_t sector, uint64_t count, const std::string& name) {
  std::string out = tests::temp_path(name);
  int st = 0;
  tests::run_command(fmt::format("dd if='{}' of='{}' bs=512 skip={} count={} status=none", disk, out, sector, count),
                     &st);
  EXPECT_EQ(st, 0);
  return out;
}

// The superblock positions dumpe2fs reports for an image, in bytes.
std::vector<uint64_t> dumpe2fs_supers(const std::string& img) {
  int st = 0;
  std::string out = tests::run_command("dumpe2fs '" + img + "' 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << "dumpe2fs (e2fsprogs) failed";
  uint64_t block = 0;
  std::vector<uint64_t> blocks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Block size:", 0) == 0) block = std::stoull(line.substr(11));
    for (const char* key : {"Primary superblock at ", "Backup superblock at "}) {
      auto k = line.find(key);
      if (k != std::string::npos) blocks.push_back(std::stoull(line.substr(k + std::strlen(key))));
    }
  }
  std::vector<uint64_t> pos;
  for (uint64_t b : blocks) pos.push_back(b == 0 || block > 1024 ? b * block + (b == 0 ? 1024 : 0) : b * block);
  return pos;
}

TEST(BootRecordsOnDisks, EveryBootSectorAndSuperblockAtItsOffset) {
  const std::string dir = tests::fixture_dir("scan");
  auto gpt = positions(scan_file(dir + "/gpt.img"));
  const uint64_t fat32 = 2049 * 512ull, ext4 = (2049 + 81920 + 3) * 512ull, ntfs = ext4 + (65536 + 5) * 512ull,
                 exfat = ntfs + (32768 + 1) * 512ull;
  EXPECT_TRUE(has(gpt, 0x101, fat32));
  EXPECT_TRUE(has(gpt, 0x101, fat32 + 6 * 512));  // the FAT32 backup boot sector
  EXPECT_TRUE(has(gpt, 0x101, exfat));
  EXPECT_TRUE(has(gpt, 0x201, ntfs));
  // Every superblock copy dumpe2fs knows, and nothing else of ext.
  std::set<uint64_t> want, got;
  for (uint64_t p : dumpe2fs_supers(slice(dir + "/gpt.img", ext4 / 512, 65536, "ext4.img"))) want.insert(ext4 + p);
  auto [a, b] = gpt.equal_range(0x301);
  for (auto i = a; i != b; ++i) got.insert(i->second);
  EXPECT_EQ(got, want);
  EXPECT_GE(want.size(), 3u);

  auto mbr = positions(scan_file(dir + "/mbr.img"));
  EXPECT_TRUE(has(mbr, 0x101, 63 * 512));
  EXPECT_TRUE(has(mbr, 0x201, 82001 * 512ull));
  EXPECT_TRUE(has(mbr, 0x301, 49215 * 512ull + 1024));
}

// The ext2 volume's folders, by inode, from debugfs: each folder's first
// block is one 0x302 record whose "." and ".." inodes are the folder's and
// its parent's.
TEST(ExtDirRecordsOnDisks, OneRecordPerFolderWithItsInodes) {
  const std::string img = slice(tests::fixture("scan", "gpt.img"), 2049 + 81920 + 3, 65536, "ext4.img");
  auto r = scan_file(img);
  std::map<uint32_t, uint32_t> dot_parent;
  for (const auto& rec : r.records)
    if (rec.code == 0x302) dot_parent[le32(rec.payload, 16)] = le32(rec.payload, 20);
  int st = 0;
  std::string ls = tests::run_command("debugfs -R 'ls -l /' '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "debugfs (e2fsprogs) failed";
  auto inode_of = [&](const std::string& path) {
    std::string out = tests::run_command("debugfs -R 'stat " + path + "' '" + img + "' 2>/dev/null");
    return uint32_t(std::stoul(out.substr(out.find("Inode:") + 6)));
  };
  std::map<uint32_t, uint32_t> want = {{2, 2}, {inode_of("/docs"), 2}, {inode_of("/pics"), 2},
                                       {inode_of("/lost+found"), 2}};
  EXPECT_EQ(dot_parent, want);
}

// `istat`'s sector list of a FAT volume's metadata address, in bytes.
std::vector<uint64_t> istat_sectors(const std::string& img, const std::string& addr) {
  int st = 0;
  std::string out = tests::run_command("istat '" + img + "' " + addr + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << "istat (sleuthkit) failed";
  std::vector<uint64_t> v;
  auto at = out.find("Sectors:");
  if (at == std::string::npos) return v;
  std::istringstream in(out.substr(at + 8));
  for (uint64_t s; in >> s;) v.push_back(s * 512);
  return v;
}

// The FAT32 volume's folders as The Sleuth Kit lists them: each folder's
// first sector starts one 0x102 record, every 0x102 record lies in a
// folder's sectors, and both FAT copies start a 32-bit table run at the
// sectors fsstat reports.
TEST(FatRecordsOnDisks, DirectoryRunsAndTablesWhereTheSleuthKitSeesThem) {
  const std::string img = slice(tests::fixture("scan", "gpt.img"), 2049, 81920, "fat32.img");
  auto r = scan_file(img);
  std::map<uint64_t, Bytes> dirs;
  std::vector<Bytes> fats;
  for (const auto& rec : r.records) {
    if (rec.code == 0x102) dirs[le64(rec.payload, 12)] = rec.payload;
    if (rec.code == 0x103) fats.push_back(rec.payload);
  }
  int st = 0;
  std::string fls = tests::run_command("fls -r -p -D '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "fls (sleuthkit) failed";
  std::vector<std::pair<std::string, std::string>> folders = {{"", "2"}};
  std::istringstream in(fls);
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' '), colon = line.find(':');
    if (line.rfind("d/d", 0) == 0 && line.find('*') == std::string::npos && colon != std::string::npos)
      folders.emplace_back(line.substr(colon + 2), line.substr(sp + 1, colon - sp - 1));
  }
  ASSERT_GE(folders.size(), 3u);  // the root, docs and old
  std::set<uint64_t> all;
  for (const auto& [name, addr] : folders) {
    SCOPED_TRACE(name);
    auto secs = istat_sectors(img, addr);
    ASSERT_FALSE(secs.empty());
    all.insert(secs.begin(), secs.end());
    auto it = dirs.find(secs[0]);
    ASSERT_NE(it, dirs.end());
    EXPECT_EQ(le32(it->second, 20), 32u);
  }
  for (const auto& [pos, p] : dirs) EXPECT_TRUE(all.count(pos)) << pos;
  // The root's run carries the volume label.
  Bytes root = dirs[istat_sectors(img, "2")[0]];
  const uint32_t subs = le32(root, 0), files = le32(root, 4), units = le32(root, 8);
  std::u16string label;
  for (uint32_t i = 0; i < units; ++i) label += char16_t(le16(root, 52 + 4 * (subs + files) + 2 * i));
  EXPECT_EQ(label, u"SCANFAT32");

  std::string fsstat = tests::run_command("fsstat '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "fsstat (sleuthkit) failed";
  for (const char* key : {"* FAT 0: ", "* FAT 1: "}) {
    SCOPED_TRACE(key);
    auto at = fsstat.find(key);
    ASSERT_NE(at, std::string::npos);
    uint64_t first = std::stoull(fsstat.substr(at + std::strlen(key))) * 512;
    auto hit = std::find_if(fats.begin(), fats.end(), [&](Bytes p) { return le64(p, 0) == first; });
    ASSERT_NE(hit, fats.end());
    EXPECT_EQ(le32(*hit, 12), 32u);
    EXPECT_EQ(le32(*hit, 16), 0u);
    EXPECT_EQ(le32(*hit, 8), le32(*hit, 24) * 512);
  }
}

// Both copies of the tables of the lost_tables volumes, whose files fill
// less than half of each table's first sector, start a table run of their
// width at entry 0, where The Sleuth Kit's fsstat puts them on the
// undamaged disks.
TEST(FatRecordsOnDisks, TablesOfFewClustersWhereTheSleuthKitSeesThem) {
  for (const char* name : {"fat16few_63", "fat16one_2m", "fat12few_2m", "fat12one_63"}) {
    SCOPED_TRACE(name);
    const std::string img = tests::fixture("lost_tables", std::string(name) + ".orig");
    const uint64_t sector = std::string(name).ends_with("_63") ? 63 : 4096;
    const ScanResult r = scan_file(img);
    std::vector<Bytes> fats;
    for (const auto& rec : r.records)
      if (rec.code == 0x103) fats.push_back(rec.payload);
    int st = 0;
    std::string fsstat = tests::run_command(fmt::format("fsstat -o {} '{}' 2>/dev/null", sector, img), &st);
    if (st != 0 || fsstat.find("* FAT 1: ") == std::string::npos) {
      std::cout << "fsstat (sleuthkit) did not read " << name << "; not compared\n";
      continue;
    }
    const uint32_t width = std::string(name).starts_with("fat16") ? 16 : 12;
    for (const char* key : {"* FAT 0: ", "* FAT 1: "}) {
      SCOPED_TRACE(key);
      const uint64_t first = (sector + std::stoull(fsstat.substr(fsstat.find(key) + std::strlen(key)))) * 512;
      auto hit = std::find_if(fats.begin(), fats.end(), [&](Bytes p) { return le64(p, 0) == first; });
      ASSERT_NE(hit, fats.end());
      EXPECT_EQ(le32(*hit, 12), width);
      EXPECT_EQ(le32(*hit, 16), 0u);
    }
  }
}

// A first table sector of few used entries counts only when its copy, the
// same bytes, follows within a table's length, and only when every used
// entry lies on a chain that ends inside the sector. The sector is the
// first of the FAT16 table mkfs.fat and mcopy made for five files in one
// folder; each case changes it or its copy.
TEST(FatRecords, FirstSectorsOfFewClustersCountOnlyMirroredAndWhole) {
  const std::string img = tests::fixture("lost_tables", "fat16one_63.orig");
  std::ifstream in(img, std::ios::binary);
  std::vector<uint8_t> boot(512), table(512);
  in.seekg(63 * 512);
  in.read(reinterpret_cast<char*>(boot.data()), 512);
  const uint64_t at = (63 + le16(boot, 14)) * 512, length = le16(boot, 22) * 512ull;
  in.seekg(std::streamoff(at));
  in.read(reinterpret_cast<char*>(table.data()), 512);
  ASSERT_TRUE(in);
  ASSERT_EQ(le16(table, 4), 0xFFFFu) << "entry 2: the folder, one cluster";
  ASSERT_EQ(le16(table, 6), 4u) << "entry 3: the first file's chain";
  auto set16 = [](std::vector<uint8_t> s, size_t entry, uint16_t v) {
    put_le16(s, 2 * entry, v);
    return s;
  };
  // The first sector of a table whose N used entries are all end marks, as
  // files of one cluster each leave it; with 13 it reads at 12 bits too.
  auto end_marks = [](uint8_t media, size_t n) {
    std::vector<uint8_t> s(512, 0);
    s[0] = media;
    for (size_t i = 1; i < 2 * (n + 2); ++i) s[i] = 0xFF;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> first, copy;
    uint64_t distance;
    size_t runs;
  };
  const std::vector<Case> cases = {
      {"end marks only", end_marks(0xF8, 12), end_marks(0xF8, 12), length, 2},
      {"end marks only, reading at both widths", end_marks(0xF8, 13), end_marks(0xF8, 13), length, 2},
      {"end marks at both widths after media 0xFF, as a bitmap's set bits", end_marks(0xFF, 13),
       end_marks(0xFF, 13), length, 0},
      {"copy a table length later", table, table, length, 2},
      {"copy at the longest table's length", table, table, 131072, 2},
      {"copy too far for a table", table, table, 131072 + 512, 0},
      {"copy differing in one entry", table, set16(table, 40, 0xFFFF), length, 0},
      {"entry 1 of a FAT32 table", set16(table, 1, 0x0FFF), set16(table, 1, 0x0FFF), length, 0},
      {"link past the sector", set16(table, 3, 300), set16(table, 3, 300), length, 0},
      {"link to a free entry", set16(table, 3, 200), set16(table, 3, 200), length, 0},
      {"two links to one entry", set16(table, 2, 4), set16(table, 2, 4), length, 0},
      {"a loop", set16(table, 4, 3), set16(table, 4, 3), length, 0},
      {"a reserved value", set16(table, 2, 0xFFF0), set16(table, 2, 0xFFF0), length, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scnitems::FatFats f;
    std::vector<uint8_t> zeros(512, 0);
    f.push(at, c.first);
    f.push(at + 512, zeros);
    f.push(at + c.distance, c.copy);
    auto recs = f.finish();
    ASSERT_EQ(recs.size(), c.runs);
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(le64(recs[i].payload, 0), at + i * c.distance);
      EXPECT_EQ(le32(recs[i].payload, 8), 512u);
      EXPECT_EQ(le32(recs[i].payload, 12), 16u);
      EXPECT_EQ(le32(recs[i].payload, 16), 0u);
      EXPECT_EQ(le32(recs[i].payload, 20), 256u);
    }
  }
}

// The NTFS volume's MFT and its mirror as chunks: each starts where fsstat
// puts it, numbers its records from 0, chunks cover every record fls lists, and
// carries the system-file clusters and the volume name.
// (mkntfs leaves the header number of the reserved records 16 to 23 at 0.)
TEST(MftRecordsOnDisks, MftAndMirrorChunksMatchTheSleuthKit) {
  const uint64_t sector = 2049 + 81920 + 3 + 65536 + 5;
  const std::string img = slice(tests::fixture("scan", "gpt.img"), sector, 32768, "ntfs.img");
  auto r = scan_file(img);
  int st = 0;
  std::string fsstat = tests::run_command("fsstat '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "fsstat (sleuthkit) failed";
  auto number_after = [&](const std::string& key) {
    auto at = fsstat.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    return at == std::string::npos ? 0 : std::stoull(fsstat.substr(at + key.size()));
  };
  const uint64_t cluster = number_after("Cluster Size: "), mft = number_after("First Cluster of MFT: "),
                 mirror = number_after("First Cluster of MFT Mirror: ");
  std::string fls = tests::run_command("fls -r -p '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "fls (sleuthkit) failed";
  std::set<uint64_t> listed;
  std::istringstream in(fls);
  for (std::string line; std::getline(in, line);) {
    auto addr = line.substr(line.find(' ') + 1);
    if (addr.rfind("* ", 0) == 0) addr = addr.substr(2);
    listed.insert(std::stoull(addr));
  }
  ASSERT_FALSE(listed.empty());
  listed.erase(std::prev(listed.end()));  // the orphan folder fls makes up
  std::map<uint64_t, Bytes> chunks;
  for (const auto& rec : r.records)
    if (rec.code == 0x202) chunks[le64(rec.payload, 16)] = rec.payload;
  ASSERT_TRUE(chunks.count(mft * cluster));
  ASSERT_TRUE(chunks.count(mirror * cluster));
  // Every record fls lists lies in a chunk that numbers it as fls does
  // (records whose header says 0 stand alone with number 0).
  for (uint64_t n : listed) {
    SCOPED_TRACE(n);
    auto it = chunks.upper_bound(mft * cluster + n * 1024);
    ASSERT_NE(it, chunks.begin());
    --it;
    Bytes c = it->second;
    const uint64_t index = (mft * cluster + n * 1024 - it->first) / 1024;
    EXPECT_LT(index, le32(c, 8));
    EXPECT_EQ(le32(c, 32), 1024u);
    if (le64(c, 36) != 0 || index != 0) {
      EXPECT_EQ(le64(c, 36) + index, n);
    }
  }
  Bytes m = chunks[mft * cluster];
  EXPECT_EQ(le64(m, 36), 0u);
  EXPECT_EQ(le32(m, 24), le32(m, 8) * 1024);
  const uint32_t dirs = le32(m, 0), words = le32(m, 4), prints = le32(m, 8), sys = le32(m, 12);
  ASSERT_GE(sys, 16u);
  const size_t at = 52 + 16 * dirs + 4 * (words + prints);
  EXPECT_EQ(le64(m, at), mft);
  EXPECT_EQ(le64(m, at + 8), mirror);
  std::u16string name;
  for (uint32_t i = 16; i < sys; ++i) name += char16_t(le16(m, at + 2 * i));
  EXPECT_EQ(name, u"SCANNTFS");
  EXPECT_GE(dirs, 1u);  // the root folder's index
  Bytes mm = chunks[mirror * cluster];
  EXPECT_EQ(le64(mm, 36), 0u);
  EXPECT_GE(le32(mm, 8), 4u);
  // The mirror's records are copies of the MFT's first ones.
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(le32(mm, 52 + 16 * le32(mm, 0) + 4 * (le32(mm, 4) + i)), le32(m, 52 + 16 * dirs + 4 * (words + i)));
}

// The xorriso disc: its primary descriptor as fsstat reports it, and one
// 0x902 record per directory isoinfo lists, with its "." and ".." extents
// and the extents of its entries.
TEST(IsoRecordsOnDisks, DescriptorAndDirectoriesMatchIsoinfo) {
  const std::string img = tests::fixture("scan", "iso.img");
  auto r = scan_file(img);
  std::vector<Bytes> descs;
  std::map<uint64_t, Bytes> dirs;
  for (const auto& rec : r.records) {
    if (rec.code == 0x901) descs.push_back(rec.payload);
    if (rec.code == 0x902) dirs[le64(rec.payload, 8)] = rec.payload;
  }
  int st = 0;
  std::string fsstat = tests::run_command("fsstat '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "fsstat (sleuthkit) failed";
  const uint64_t root = std::stoull(fsstat.substr(fsstat.find("Root Directory Block: ") + 22));
  const uint64_t last = std::stoull(fsstat.substr(fsstat.find("Total Block Range: 0 - ") + 23));
  // xorriso also leaves a copy of the descriptors for a later session at
  // block 48, which the scan takes for a volume of its own at 64 KiB.
  std::erase_if(descs, [](Bytes d) { return le64(d, 0) != 32768; });
  ASSERT_EQ(descs.size(), 1u);
  Bytes d = descs[0];
  ASSERT_EQ(d.size(), 56u);
  EXPECT_EQ(le64(d, 0), 32768u);
  EXPECT_EQ(le16(d, 8), 0u);
  EXPECT_EQ(le16(d, 10), 1u);
  EXPECT_EQ(le32(d, 12), last + 1);
  EXPECT_EQ(le32(d, 16), root);
  EXPECT_EQ(le32(d, 20), 2048u);
  EXPECT_EQ(std::string(d.begin() + 24, d.begin() + 32), "SCANDISC");

  // isoinfo: "Directory listing of /X/", then one line per record with its
  // extent in brackets.
  std::string ls = tests::run_command("isoinfo -l -i '" + img + "' 2>/dev/null", &st);
  ASSERT_EQ(st, 0) << "isoinfo (genisoimage) failed";
  std::map<uint64_t, std::array<uint64_t, 2>> want;  // extent -> (".", "..")
  std::map<uint64_t, std::set<uint64_t>> entries;
  std::map<uint64_t, bool> odd;  // a name of odd length above 2
  std::istringstream in(ls);
  uint64_t current = 0, dot = 0;
  for (std::string line; std::getline(in, line);) {
    auto br = line.find('[');
    if (br == std::string::npos) continue;
    uint64_t extent = std::stoull(line.substr(br + 1));
    std::string name = line.substr(line.find(']') + 3);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name == ".") current = dot = extent;
    else if (name == "..") want[current] = {dot, extent};
    else entries[current].insert(extent), odd[current] = odd[current] || (name.size() % 2 && name.size() > 2);
  }
  ASSERT_EQ(want.size(), 3u);
  for (const auto& [extent, dots] : want) {
    SCOPED_TRACE(extent);
    auto it = dirs.find(extent * 2048);
    ASSERT_NE(it, dirs.end());
    Bytes p = it->second;
    EXPECT_EQ(le32(p, 20), dots[0]);
    // ".." counts only below offset 67; xorriso's Rock Ridge "." record is
    // longer than that, so its ".." is not taken.
    EXPECT_TRUE(le32(p, 24) == dots[1] || le32(p, 24) == 0);
    std::set<uint64_t> listed;
    for (uint32_t i = 0; i < le32(p, 0) + le32(p, 4); ++i) listed.insert(le32(p, 32 + 4 * i));
    EXPECT_EQ(listed, entries[extent]);
    EXPECT_EQ(le32(p, 16) >> 28, odd[extent] ? 2u : 0u);
  }
  EXPECT_EQ(dirs.size(), want.size());
}

// makefs UFS volumes of both byte orders and both versions: a 0x601 record
// per superblock copy and a 0x602 record per group header, where The Sleuth
// Kit's fsstat puts them (it reads UFS1), with the volume's kind and sizes.
TEST(UfsRecordsOnDisks, CopiesAndGroupHeadersWhereFsstatPutsThem) {
  struct Case {
    const char* image;
    uint32_t kind, bsize, fsize;
  };
  for (const Case& c : {Case{"ufs1_le_4k", 1, 4096, 512}, Case{"ufs1_be_4k", 65537, 4096, 512},
                        Case{"ufs2_le_8k", 2, 8192, 1024}, Case{"ufs2_be_16k", 65538, 16384, 2048},
                        Case{"ufs1_be_64k", 65537, 65536, 8192}}) {
    SCOPED_TRACE(c.image);
    const std::string img = tests::fixture("ufs", std::string(c.image) + ".img");
    auto dev = io::FileIo::open(img);
    ASSERT_TRUE(dev);
    io::Device d = *dev;
    auto recs = scnfs::volume_records(d, c.kind & 2 ? FsKind::Ufs2 : FsKind::Ufs1, 0, 0);
    std::vector<Bytes> supers, groups;
    for (const auto& r : recs) (r.code == 0x601 ? supers : groups).push_back(r.payload);
    ASSERT_FALSE(supers.empty());
    const uint32_t ncg = le32(supers[0], 32);
    EXPECT_EQ(groups.size(), ncg);
    EXPECT_EQ(supers.size(), ncg);
    for (size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(le32(groups[g], 12), g);
      EXPECT_EQ(le32(groups[g], 8), c.kind);
    }
    for (Bytes s : supers) {
      ASSERT_EQ(s.size(), 708u);
      EXPECT_EQ(le32(s, 0), c.kind);
      EXPECT_EQ(le32(s, 4), c.fsize);
      EXPECT_EQ(le32(s, 8), c.bsize);
      EXPECT_EQ(le64(s, 24), le64(s, 16) * c.fsize);
      EXPECT_LE(le64(s, 24), d->size());
      EXPECT_EQ(le64(s, 76), 1614834367ull * 10000000 + 116444736000000000ull);  // makefs -T
    }
    if (c.kind & 2) continue;
    int st = 0;
    std::string out = tests::run_command("fsstat -f ufs '" + img + "' 2>/dev/null", &st);
    ASSERT_EQ(st, 0) << "fsstat (sleuthkit) failed";
    EXPECT_EQ(std::stoul(out.substr(out.find("Number of Cylinder Groups: ") + 27)), ncg);
    std::set<uint64_t> sb, gd;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      for (auto [key, into] : {std::pair{"Super Block: ", &sb}, std::pair{"Group Desc: ", &gd}}) {
        auto at = line.find(key);
        if (at != std::string::npos) into->insert(std::stoull(line.substr(at + std::strlen(key))) * c.fsize);
      }
    }
    for (const auto& r : recs) {
      const uint64_t pos = r.code == 0x601 ? le64(r.payload, 700) : le64(r.payload, 0);
      EXPECT_TRUE((r.code == 0x601 ? sb : gd).count(pos)) << r.code << " at " << pos;
    }
  }
}

// mkfs.xfs volumes of two block sizes: one 0x701 record per allocation
// group at its true offset, numbered and sized as xfs_db reports.
TEST(XfsRecordsOnDisks, OneRecordPerGroupAsXfsDbSees) {
  for (const char* opts : {"", "-b size=1024", "-d agcount=7 -m crc=0"}) {
    SCOPED_TRACE(opts);
    const std::string img = tests::temp_path("records_xfs.img");
    int st = 0;
    tests::run_command(fmt::format("rm -f '{0}' && truncate -s 1G '{0}' && mkfs.xfs -f -q {1} '{0}' 2>/dev/null", img, opts),
                       &st);
    ASSERT_EQ(st, 0) << "mkfs.xfs (xfsprogs) failed";
    auto field = [&](const std::string& cmd, const std::string& key) {
      std::string out = tests::run_command("xfs_db -r -c '" + cmd + "' -c 'p " + key + "' '" + img + "'", &st);
      EXPECT_EQ(st, 0) << "xfs_db (xfsprogs) failed";
      std::string v = out.substr(out.find(" = ") + 3);
      return v.rfind("null", 0) == 0 ? UINT64_MAX : std::stoull(v, nullptr, 0);
    };
    const uint64_t agcount = field("sb 0", "agcount"), agblocks = field("sb 0", "agblocks"),
                   block = field("sb 0", "blocksize"), dblocks = field("sb 0", "dblocks"),
                   version = field("sb 0", "versionnum"), root = field("sb 0", "rootino");
    auto dev = io::FileIo::open(img);
    ASSERT_TRUE(dev);
    auto recs = scnfs::volume_records(*dev, FsKind::Xfs, 0, 0);
    ASSERT_EQ(recs.size(), agcount);
    for (uint64_t g = 0; g < agcount; ++g) {
      Bytes p = recs[g].payload;
      ASSERT_EQ(recs[g].code, 0x701u);
      ASSERT_EQ(p.size(), 163u);
      EXPECT_EQ(le32(p, 0), field(fmt::format("agi {}", g), "seqno"));
      EXPECT_EQ(le32(p, 4), block);
      EXPECT_EQ(le16(p, 10), version);
      EXPECT_EQ(le64(p, 12), dblocks);
      EXPECT_EQ(le64(p, 20), dblocks * block);
      EXPECT_EQ(le32(p, 28), agblocks);
      EXPECT_EQ(le32(p, 32), agcount);
      EXPECT_EQ(le64(p, 59), g == 0 ? root : field(fmt::format("sb {}", g), "rootino"));
      EXPECT_EQ(le64(p, 155), g * agblocks * block);
    }
    std::remove(img.c_str());
  }
}

TEST(FatRecords, LabelUnitsAndSummaryWords) {
  const std::vector<uint8_t> bad = {0xC3, 0x28, 'A', 0xE2, 0x82, 0xAC};
  EXPECT_EQ(scnitems::label_units(bad), (std::vector<uint16_t>{0x20, 0x28, 'A', 0x20AC}));
  std::array<uint64_t, 12> one{};
  one[3] = 5;
  EXPECT_EQ(scnmeta::summary(one, 149), (std::vector<uint32_t>{3u << 28 | 5, 149, 0xFFFFFFE1}));
  std::array<uint64_t, 12> two{};
  two[0] = 1, two[1] = 2, two[11] = 7;
  EXPECT_EQ(scnmeta::summary(two, uint64_t(1) << 33),
            (std::vector<uint32_t>{1 | 2 << 16, 0, 0, 0, 0, 7 << 16, 0, 2, 0xFFFFFFE6}));
  std::array<uint64_t, 12> big{};
  big[0] = 70000, big[5] = 1;
  auto w = scnmeta::summary(big, 9);
  ASSERT_EQ(w.size(), 14u);
  EXPECT_EQ(w[0], 70000u);
  EXPECT_EQ(w.back(), 0xFFFFFFE3u);
  const uint64_t now = 200 * 6912000000000ull;
  EXPECT_EQ(scnmeta::age_bucket(now, 0), 11u);
  EXPECT_EQ(scnmeta::age_bucket(now, now + 5), 0u);
  EXPECT_EQ(scnmeta::age_bucket(now, now - 2 * 6912000000000ull), 1u);
  EXPECT_EQ(scnmeta::age_bucket(now, 1), 8u);  // 199 periods: 2^7 < 199 <= 2^8
}

// The cheap test that keeps sectors off the full FAT directory statistics
// may turn a sector away only when the statistics would score it below
// -100, or when its short names hold more characters no FAT name may hold
// than it has short-name entries. Checked on every sector of the FAT
// volumes mkfs.fat and mtools made, on the C headers installed on this
// machine as real text, and on random bytes; most text must be turned away,
// or the scan pays the full statistics on every sector of a text file.
TEST(FatPrecheck, TurnsAwayOnlySectorsTheStatisticsReject) {
  auto names_fail = [](Bytes s) {
    int entries = 0, bad = 0;
    for (size_t k = 0; k < 16; ++k) {
      Bytes e = s.subspan(k * 32, 32);
      if ((e[11] == 0x0F && le16(e, 26) == 0) || std::all_of(e.begin(), e.begin() + 12, [](uint8_t c) { return c == 0; }))
        continue;
      ++entries;
      for (size_t i = 0; i < 11; ++i) bad += e[i] < 0x20 || std::strchr("\"*/:<>?\\|", e[i]) != nullptr;
    }
    return entries == 0 || (entries > 1 && bad > entries);
  };
  ftscan::ckfat::Ds ds;
  auto check = [&](Bytes data, const std::string& what) {
    size_t sectors = 0, turned = 0;
    for (size_t at = 0; at + 512 <= data.size(); at += 512, ++sectors) {
      Bytes s = data.subspan(at, 512);
      if (scnitems::fat_precheck(s)) continue;
      ++turned;
      ds.parse(s, 512);
      if (ds.quality() >= -100 && !names_fail(s))
        ADD_FAILURE() << fmt::format("{}: sector at {} scores {} but is turned away", what, at, ds.quality());
    }
    return std::pair(sectors, turned);
  };
  for (const char* name : {"fat12.img", "fat16.img", "fat32.img", "floppy.img", "many.img"}) {
    std::ifstream in(tests::fixture("fat", name), std::ios::binary);
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(img.size(), 0u) << name;
    check(img, name);
  }
  std::vector<uint8_t> text;
  for (const auto& f : std::filesystem::recursive_directory_iterator("/usr/include")) {
    if (!f.is_regular_file() || f.path().extension() != ".h") continue;
    std::ifstream in(f.path(), std::ios::binary);
    text.insert(text.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.size() >= (8u << 20)) break;
  }
  ASSERT_GE(text.size(), 1u << 20) << "too few C headers in /usr/include";
  auto [sectors, turned] = check(text, "headers");
  EXPECT_GE(turned * 100, sectors * 95) << turned << " of " << sectors << " text sectors turned away";
  std::mt19937_64 rng(11);
  std::vector<uint8_t> noise(4 << 20);
  for (auto& c : noise) c = uint8_t(rng());
  check(noise, "random bytes");
}

TEST(RecordsOnNoise, RandomBytesAndTextYieldNone) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> noise(8 << 20);
  for (auto& c : noise) c = uint8_t(rng());
  std::string text;
  for (int i = 0; text.size() < (4u << 20); ++i)
    text += fmt::format("Line {} of the report: . .. the quick brown fox jumps over {} lazy dogs.\n", i, i * 7);
  for (const auto& r : {scan_bytes(noise), scan_bytes(std::vector<uint8_t>(text.begin(), text.end()))})
    for (const auto& rec : r.records) ADD_FAILURE() << fmt::format("record {:#x} found in noise", rec.code);
}

}  // namespace
}  // namespace quorlin::scan
