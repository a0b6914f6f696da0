// The exFAT reader: boot-sector and entry-set tables, and real volumes made
// by mkfs.exfat and filled through exfat-fuse, compared with The Sleuth Kit
// and dump.exfat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/exfat/format.hpp"
#include "quorlin/fs/exfat/internal.hpp"
#include "quorlin/fs/fat/format.hpp"
#include "tests/support/names.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::fs::exfat {
namespace {

using quorlin::tests::fixture;
using quorlin::tests::fixture_dir;
using quorlin::tests::run_command;

// The zone is process-wide state and the third argument of setenv overwrites any value already
// there. tzset makes the C library take up the new zone, so both calls belong together. A test
// that moves the zone has to put UTC back for those that follow.
void set_tz(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Builds a boot sector whose numbers fit together, so that a case changing one field fails for
// that field alone. Sectors are 1 << 9 = 512 bytes and clusters 1 << 3 = 8 sectors. The heap
// starts at sector 4096 and holds 7680 clusters: 4096 + 7680 * 8 = 65536, exactly the volume
// length.
std::vector<uint8_t> good_boot() {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  std::memcpy(s.data() + 3, "EXFAT   ", 8);
  bytes::put_le64(s, 0x48, 65536);
  bytes::put_le32(s, 0x50, 2048);
  bytes::put_le32(s, 0x54, 64);
  bytes::put_le32(s, 0x58, 4096);
  bytes::put_le32(s, 0x5C, 7680);
  bytes::put_le32(s, 0x60, 5);
  bytes::put_le32(s, 0x64, 0xFB37F7D5);
  s[0x6C] = 9;
  s[0x6D] = 3;
  s[0x6E] = 1;
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(ExFatBoot, ParseEdgeCases) {
  auto sb = Sb::parse(good_boot());
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->cluster_size(), 4096u);
  // The sector stores positions in sectors; Sb holds them in bytes, here 4096 * 512 = 2 MiB.
  EXPECT_EQ(sb->heap_offset, 4096u * 512);
  EXPECT_EQ(sb->volume_size, 65536u * 512);
  // One changed byte per case: its offset in the boot sector, the new value, and whether the
  // sector still parses.
  struct Case {
    size_t at;
    uint8_t value;
    bool ok;
  };
  constexpr Case kCases[] = {
      {0x6C, 12, true},  // 4 KiB sectors, 8 per cluster
      {0x00, 0xE9, false},
      {0x6E, 3, false},
      {0x6C, 8, false},
      {0x6C, 13, false},
      {0x6A, 1, false},  // active FAT 1 with one FAT
      {0x50, 23, false}, // FAT before sector 24
      {0x60, 1, false},  // root cluster 1
  };
  for (const auto& c : kCases) {
    auto s = good_boot();
    s[c.at] = c.value;
    // The FAT offset 2048 is stored as bytes 00 08. Changing the low byte alone would give 0x0817
    // = 2071, still past sector 24, so the next byte is cleared to make the field really 23.
    if (c.at == 0x50) s[0x51] = 0;
    EXPECT_EQ(Sb::parse(s).has_value(), c.ok) << c.at;
  }
  // 64 MiB clusters are refused, 32 MiB accepted.
  auto s = good_boot();
  // The two shifts add up to the cluster size: 12 + 14 = 26 gives 64 MiB, 12 + 13 = 25 gives 32
  // MiB.
  s[0x6C] = 12;
  s[0x6D] = 14;
  EXPECT_FALSE(Sb::parse(s));
  s[0x6D] = 13;
  EXPECT_TRUE(Sb::parse(s));
  s = good_boot();
  // The same active-FAT bit that was refused above is valid once the volume has two FATs.
  s[0x6A] = 1;
  s[0x6E] = 2;
  EXPECT_EQ(Sb::parse(s)->active_fat, 1u);
  s = good_boot();
  // Clusters are numbered from 2, so 7680 clusters end at 7681, and 7682 is the first number
  // outside the heap.
  bytes::put_le32(s, 0x60, 7682);
  EXPECT_FALSE(Sb::parse(s));
  // The serial is looked up by position, so adding or moving a property row ahead of it breaks
  // this line.
  EXPECT_EQ(Sb::parse(good_boot())->props().rows.at(8).value, "FB37-F7D5");
}

TEST(ExFatTimes, UtcOffsets) {
  // Berlin is two hours ahead of UTC in July, which lets a stored offset be told apart from the
  // local-zone fallback.
  set_tz("Europe/Berlin");
  // 2021-07-01 12:00:00 local as a DOS stamp.
  uint32_t stamp = uint32_t((41 << 9) | (7 << 5) | 1) << 16 | (12 << 11);
  // The same wall-clock time read as if it were UTC; the expected values below are this number
  // shifted by the offset.
  int64_t as_utc = naive_to_system({2021, 7, 1, 12, 0, 0, 0})->secs;
  // The top bit of the offset byte says that it is valid, and the low seven bits are a signed
  // count of 15-minute steps. 0x88 is +8 steps = 2 hours ahead, so UTC lies 7200 seconds earlier.
  EXPECT_EQ(exfat_time(stamp, 0, 0x88)->secs, as_utc - 2 * 3600);  // +8 steps
  // The low seven bits of 0xFC are 124, which as a signed seven-bit number is 124 - 128 = -4, one
  // hour behind UTC.
  EXPECT_EQ(exfat_time(stamp, 0, 0xFC)->secs, as_utc + 3600);      // -4 steps
  EXPECT_EQ(exfat_time(stamp, 0, 0x80)->secs, as_utc);
  EXPECT_EQ(exfat_time(stamp, 0, 0x00)->secs, as_utc - 7200);      // local, summer time
  // The increment counts units of 10 ms: 199 of them are 1.99 s, so one whole second carries over
  // and 990,000,000 ns remain.
  auto fine = exfat_time(stamp, 199, 0x80);
  EXPECT_EQ(fine->secs, as_utc + 1);
  EXPECT_EQ(fine->nanos, 990000000u);
  // A zero stamp has month 0 and day 0, which is no date, so there is no time at all instead of an
  // epoch value.
  EXPECT_FALSE(exfat_time(0, 0, 0x80));
  // Increments run from 0 to 199, just under the two-second step of a DOS stamp; 200 is refused.
  EXPECT_FALSE(exfat_time(stamp, 200, 0x80));
  set_tz("UTC");
}

// One 32-byte directory entry with only its type byte set; the caller fills in the rest.
std::vector<uint8_t> entry(uint8_t type) {
  std::vector<uint8_t> e(32, 0);
  e[0] = type;
  return e;
}

// A file entry set: file, stream extension and name entries for `name`.
std::vector<uint8_t> set_of(std::u16string_view name, uint8_t file_type, uint16_t attr, uint32_t cluster,
                            uint64_t size, int name_entries = -1, uint8_t flags = 3) {
  // Each name entry holds 15 UTF-16 units, so the count rounds up: 5 units need (5 + 14) / 15 = 1
  // entry and 20 units need 2. Passing name_entries overrides this, to build a set that has fewer
  // entries than its name needs.
  size_t n = name_entries < 0 ? (name.size() + 14) / 15 : size_t(name_entries);
  std::vector<uint8_t> out(32 * (2 + n), 0);
  auto f = std::span<uint8_t>(out).subspan(0, 32);
  f[0] = file_type;
  // The count covers the entries after the file entry: one stream extension plus n names. The set
  // checksum in bytes 2 and 3 stays 0, so a scan that insisted on it would find none of these
  // sets.
  f[1] = uint8_t(1 + n);
  bytes::put_le16(f, 4, attr);
  auto s = std::span<uint8_t>(out).subspan(32, 32);
  // Bit 0x80 marks an entry as in use. Copying it from the file entry keeps the set consistent:
  // 0x85 gives stream type 0xC0 and 0x05 gives the deleted form 0x40.
  s[0] = uint8_t(0x40 | (file_type & 0x80));
  // Bit 1 of the flags says the clusters are contiguous and the FAT is not to be followed. The
  // default 3 sets it; a caller passes 1 for a file that has a FAT chain.
  s[1] = flags;
  // The full length is stored even when name_entries cuts the name entries short, so the two can
  // disagree on purpose.
  s[3] = uint8_t(name.size());
  bytes::put_le32(s, 20, cluster);
  bytes::put_le64(s, 24, size);
  for (size_t k = 0; k < n; ++k) {
    auto nm = std::span<uint8_t>(out).subspan(32 * (2 + k), 32);
    nm[0] = uint8_t(0x41 | (file_type & 0x80));
    // substr throws when its start lies beyond the end, so the start is clamped to the name's
    // size. Name entries beyond the text then come out empty.
    std::u16string part(name.substr(std::min(name.size(), 15 * k), 15));
    for (size_t i = 0; i < part.size(); ++i) bytes::put_le16(nm, 2 + 2 * i, part[i]);
  }
  return out;
}

// The count is passed apart from the text, so a test chooses how many units the entry claims. At
// most 15 units fit: 2 + 2 * 15 = 32 bytes.
std::vector<uint8_t> label_entry(std::u16string_view text, uint8_t count) {
  auto e = entry(0x83);
  e[1] = count;
  for (size_t i = 0; i < text.size(); ++i) bytes::put_le16(e, 2 + 2 * i, text[i]);
  return e;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The slots are: blank label 0, DATA 1, bitmap 2, a.txt 3 to 5, end marker 6, after.bin 7 to 9,
// late bitmap 10, and the cut-off name 11 to 13. The end marker in slot 6 does not stop the scan;
// it changes how the entries behind it are taken.
TEST(ExFatDir, ScanDirRules) {
  auto bitmap = entry(0x81);
  bytes::put_le32(bitmap, 20, 2);
  bytes::put_le64(bitmap, 24, 960);
  auto late_bitmap = entry(0x81);
  bytes::put_le32(late_bitmap, 20, 9);
  auto dir = join({label_entry(u"   ", 3), label_entry(u"DATA  ", 6), bitmap, set_of(u"a.txt", 0x85, 0x20, 7, 10),
                   entry(0x00), set_of(u"after.bin", 0x85, 0x20, 8, 20), late_bitmap,
                   set_of(u"Twenty characters!!!", 0x85, 0x20, 9, 30, 1)});
  auto scan = scan_dir(dir);
  // The label of blanks is passed over, and the trailing blanks of the second one are trimmed.
  EXPECT_EQ(scan.label, "DATA");
  ASSERT_TRUE(scan.bitmap);
  // The bitmap ahead of the end marker stands; the later one at cluster 9 does not replace it.
  EXPECT_EQ(scan.bitmap->first, 2u);
  EXPECT_EQ(scan.bitmap->second, 960u);
  ASSERT_EQ(scan.sets.size(), 3u);
  EXPECT_EQ(scan.sets[0].name, "a.txt");
  EXPECT_FALSE(scan.sets[0].deleted);
  EXPECT_TRUE(scan.sets[0].contiguous);
  // The index is the slot of the set's file entry, counted in 32-byte entries from the start of
  // the directory.
  EXPECT_EQ(scan.sets[0].index, 3u);
  EXPECT_EQ(scan.sets[1].name, "after.bin");
  // Its type byte says in use, but it lies behind the end marker, so it counts as a leftover.
  EXPECT_TRUE(scan.sets[1].deleted);
  // Twenty units are claimed and one name entry exists, so the name ends after the 15 units that
  // can be read.
  EXPECT_EQ(scan.sets[2].name, "Twenty characte");
  // 31 bytes are one short of a whole entry, so nothing may be read from them.
  EXPECT_TRUE(scan_dir(std::vector<uint8_t>(31, 0x85)).sets.empty());
  // A set whose second entry is no stream extension is skipped entry by entry.
  auto broken = join({entry(0x85), entry(0xC1), set_of(u"ok", 0x05, 0x10, 4, 0)});
  // The bad file entry claims two more entries. Jumping over all three would swallow the file
  // entry of "ok" in slot 2; stepping one slot at a time finds it.
  broken[1] = 2;
  scan = scan_dir(broken);
  ASSERT_EQ(scan.sets.size(), 1u);
  EXPECT_EQ(scan.sets[0].name, "ok");
  EXPECT_TRUE(scan.sets[0].deleted);
}

// Here a single block of directory entries is read without the volume around it. Each result pairs
// an entry with its first cluster and whether it is contiguous.
TEST(ExFatDir, LooseDir) {
  auto bitmap = entry(0x81);
  auto got = loose_dir(join({bitmap, set_of(u"sub", 0x85, 0x10, 12, 4096, -1, 1), set_of(u"f.bin", 0x05, 0x20, 13, 77)}));
  EXPECT_TRUE(got.has_bitmap);
  ASSERT_EQ(got.entries.size(), 2u);
  auto& [dir, dir_cluster, dir_contig] = got.entries[0];
  EXPECT_EQ(dir.name, "sub");
  EXPECT_TRUE(dir.is_dir);
  // A folder reports size 0, although its stream entry says 4096.
  EXPECT_EQ(dir.size, 0u);
  // The id is the slot of the file entry: the bitmap takes slot 0, the three entries of "sub" take
  // 1 to 3, and "f.bin" starts at 4.
  EXPECT_EQ(dir.id, 1u);
  EXPECT_EQ(dir_cluster, 12u);
  // The set was built with flags 1, which leaves the contiguous bit clear.
  EXPECT_FALSE(dir_contig);
  auto& [file, file_cluster, file_contig] = got.entries[1];
  EXPECT_EQ(file.size, 77u);
  EXPECT_TRUE(file.deleted);
  EXPECT_EQ(file.id, 4u);
  EXPECT_EQ(file_cluster, 13u);
  EXPECT_TRUE(file_contig);
  EXPECT_FALSE(loose_dir(set_of(u"x", 0x85, 0, 5, 1)).has_bitmap);
}

// --- Real volumes -------------------------------------------------------

constexpr const char* kImages[] = {"exfat_512", "exfat_4k", "exfat_32k", "exfat_s4k", "exfat_128k"};

// The Sleuth Kit's listing without its metadata files and label entries.
std::vector<tests::tsk::BodyRow> fls(const std::string& image) {
  auto rows = tests::tsk::fls_m(image);
  std::erase_if(rows, [](const auto& r) {
    return r.path.starts_with("$") || r.path.find("(Volume Label Entry)") != std::string::npos;
  });
  return rows;
}

// A failed read turns into an empty string, which then shows up as a mismatch against any content
// that is not empty.
std::string read_all(FileSystem& fs, const FileEntry& e) { return tests::read_text(fs, e).value_or(""); }

// Each test of this fixture runs once per image and gets the volume through the general
// dispatcher, as a caller would. If an ASSERT in SetUp fails, googletest skips the test body, so
// the bodies can use fs without checking it.
class ExFatImage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    set_tz("UTC");
    image = fixture("exfat", std::string(GetParam()) + ".img");
    auto dev = io::FileIo::open(image);
    ASSERT_TRUE(dev);
    auto opened = fs::open(*dev);
    ASSERT_TRUE(opened) << opened.error().message;
    fs = std::move(*opened);
  }
  // The path is kept next to the open volume because the outside tools read the image by name.
  std::string image;
  std::unique_ptr<FileSystem> fs;
};

// Reads the number after the first occurrence of the key, or gives -1 when the key is not in the
// report. stoll skips leading blanks and stops at the first character that is no digit; in base 16
// it also takes a 0x prefix.
int64_t number_after(const std::string& report, const std::string& key, int base = 10) {
  auto at = report.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(report.substr(at + key.size()), nullptr, base);
}

TEST_P(ExFatImage, BootValuesAgreeWithDumpExfat) {
  auto dev = io::FileIo::open(image);
  auto r = recognize(**dev);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FsKind::ExFat);
  EXPECT_EQ(r->label, "EXVOL");
  EXPECT_EQ(fs->label(), "EXVOL");
  // Recognition and the opened volume must show the same properties.
  EXPECT_EQ(fs->props(), r->props);
  std::map<std::string, std::string> rows;
  for (const auto& row : r->props.at(0).rows) rows[row.label] = row.value;
  std::string d = run_command("dump.exfat '" + image + "' 2>&1");
  // The tool prints sizes as powers of two: 9 sector bits and 3 cluster bits would give 512 and
  // 512 << 3 = 4096 bytes.
  int64_t sector = int64_t(1) << number_after(d, "Sector Size Bits:");
  int64_t cluster = sector << number_after(d, "Sector per Cluster bits:");
  EXPECT_EQ(std::stoll(rows["Sector Size"]), sector) << d;
  EXPECT_EQ(std::stoll(rows["Cluster Size"]), cluster);
  EXPECT_EQ(fs->block_size(), uint32_t(cluster));
  // The tool counts in sectors and the property rows hold bytes, hence the multiplication here and
  // in the rows below.
  EXPECT_EQ(std::stoll(rows["Volume Size"]), number_after(d, "Volume Length(sectors):") * sector);
  EXPECT_EQ(std::stoll(rows["First FAT Offset"]), number_after(d, "FAT Offset(sector offset):") * sector);
  EXPECT_EQ(std::stoll(rows["Size of One FAT Table"]), number_after(d, "FAT Length(sectors):") * sector);
  EXPECT_EQ(std::stoll(rows["First Cluster Offset"]),
            number_after(d, "Cluster Heap Offset (sector offset):") * sector);
  EXPECT_EQ(std::stoll(rows["Root Directory Cluster"]), number_after(d, "Root Cluster (cluster offset):"));
  int64_t serial = number_after(d, "Volume Serial:", 16);
  char want[16];
  // The 32-bit serial is shown as two halves of four hex digits, so 0xFB37F7D5 would read
  // FB37-F7D5. That is nine characters and the end mark, well within the buffer.
  std::snprintf(want, sizeof want, "%04X-%04X", unsigned(serial >> 16), unsigned(serial & 0xFFFF));
  EXPECT_EQ(rows["Volume Serial"], want);
  EXPECT_EQ(rows["Volume Name"], "EXVOL");
  EXPECT_EQ(rows["Number of FAT Copies"], "1");
  // Usage from the allocation bitmap, as dump.exfat counts it.
  auto u = fs->usage();
  ASSERT_TRUE(u);
  // The pair is total and used clusters, so the free count is their difference.
  EXPECT_EQ(int64_t(u->first), number_after(d, "Total Clusters:"));
  EXPECT_EQ(int64_t(u->first - u->second), number_after(d, "Free Clusters:"));
  auto free = fs->free_extents();
  ASSERT_TRUE(free);
  uint64_t free_bytes = 0;
  // Free extents are byte offsets and lengths. Their sum has to equal the free clusters times the
  // cluster size, which ties both views of the bitmap together.
  for (const auto& [at, len] : *free) free_bytes += len;
  EXPECT_EQ(free_bytes, (u->first - u->second) * uint64_t(cluster));
}

TEST_P(ExFatImage, ListingAndContentsAgreeWithTheSleuthKit) {
  std::vector<tests::Walker::Failure> failures;
  auto ours = tests::walk_tree(*fs, {.deleted = true}, &failures);
  EXPECT_TRUE(failures.empty());
  auto peers = fls(image);
  ASSERT_FALSE(peers.empty());
  // A multimap, because a deleted entry and a live one can share a path; the deleted flag then
  // picks between them.
  std::multimap<std::string, const tests::Listed*> by_path;
  for (const auto& l : ours) by_path.emplace(l.path, &l);
  size_t peer_count = 0;
  for (const auto& p : peers) {
    if (p.path.starts_with("$OrphanFiles")) continue;
    ++peer_count;
    auto [lo, hi] = by_path.equal_range(p.path);
    const tests::Listed* hit = nullptr;
    for (auto it = lo; it != hi; ++it)
      if (it->second->entry.deleted == p.deleted) hit = it->second;
    ASSERT_TRUE(hit) << p.path << (p.deleted ? " (deleted)" : "");
    const FileEntry& e = hit->entry;
    EXPECT_EQ(e.is_dir, p.dir) << p.path;
    EXPECT_EQ(e.size, p.size) << p.path;
    // This has to stop the test for a missing time, since the lines below read through the
    // optionals.
    ASSERT_TRUE(e.modified && e.accessed && e.created) << p.path;
    // An exFAT file entry has no 10 ms increment for the access time, so this one must match to
    // the second.
    EXPECT_EQ(e.accessed->secs, p.atime) << p.path;
    // The 10 ms increments may carry into the next second, which The Sleuth
    // Kit leaves out of its seconds.
    EXPECT_GE(e.modified->secs, p.mtime) << p.path;
    EXPECT_LE(e.modified->secs, p.mtime + 1) << p.path;
    EXPECT_GE(e.created->secs, p.crtime) << p.path;
    EXPECT_LE(e.created->secs, p.crtime + 1) << p.path;
    // Contents are compared for live files only; deleted ones are checked against their source
    // files in the next test.
    if (!p.deleted && !p.dir) {
      EXPECT_EQ(read_all(*fs, e), tests::tsk::icat(image, p.inode).value_or("")) << p.path;
    }
  }
  // The loop proves that each entry of the peer is in our listing. Equal counts prove the reverse,
  // that ours has nothing extra.
  EXPECT_EQ(ours.size(), peer_count);
}

TEST_P(ExFatImage, NamesAndDeletedContents) {
  std::vector<tests::Walker::Failure> failures;
  auto ours = tests::walk_tree(*fs, {.deleted = true}, &failures);
  EXPECT_TRUE(failures.empty());
  std::map<std::string, FileEntry> live, gone;
  // Live and deleted entries go to separate maps, so a deleted file cannot stand in for a live one
  // of the same path.
  for (const auto& l : ours) (l.entry.deleted ? gone : live)[l.path] = l.entry;
  std::string src = fixture_dir("exfat") + "/src/";
  for (const char* name : {"hello.txt", "A Long File Name With Spaces And More Than Fifteen.dat",
                           "Überprüfung_日本語.txt", "empty.txt", "spacer2.bin"}) {
    ASSERT_TRUE(live.contains(name)) << name;
    EXPECT_EQ(read_all(*fs, live[name]), tests::slurp_file(src + name)) << name;
  }
  EXPECT_EQ(read_all(*fs, live["docs/frag.bin"]), tests::slurp_file(src + "frag.bin"));
  EXPECT_EQ(read_all(*fs, live["docs/sub/deep/deep.bin"]), tests::slurp_file(src + "deep.bin"));
  // The first element names std::pair so that the type of the list can be deduced; the other
  // braces convert to it.
  for (auto [path, file] : {std::pair{"docs/gone.bin", "gone.bin"}, {"docs/Deleted Long Name.txt", "Deleted Long Name.txt"},
                            {"OLDTREE/sub/old.txt", "old.txt"}, {"spacer1.bin", "spacer1.bin"}}) {
    ASSERT_TRUE(gone.contains(path)) << path;
    // For this file only its presence among the deleted entries is checked, not its content.
    if (std::string(path) != "spacer1.bin") {
      EXPECT_EQ(read_all(*fs, gone[path]), tests::slurp_file(src + file)) << path;
    }
  }
  auto err = fs->list(live["hello.txt"].id);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), (Error{ErrorKind::InvalidInput, "not a directory"}));
  // The buffer is empty, yet the call must fail: the refusal does not depend on how many bytes are
  // asked for.
  EXPECT_EQ(fs->read_stream(live["hello.txt"], "s", 0, std::span<uint8_t>()).error().message,
            "named streams not supported");
}

TEST_P(ExFatImage, FindsTheLostFolder) {
  // A small text file next to each image holds the first cluster of its lost folder; stoul ignores
  // a line end after the number.
  uint32_t cluster = uint32_t(std::stoul(tests::slurp_file(fixture("exfat", std::string(GetParam()) + ".lost"))));
  // The callback's result says whether to go on. True lets the search finish; the last line of
  // this test returns false and gets an empty list.
  auto lost = fs->orphans([](uint64_t, uint64_t) { return true; });
  ASSERT_EQ(lost.size(), 1u);
  const FileEntry& d = lost[0];
  EXPECT_EQ(d.name, fat::lost_folder_name(cluster));
  // The id is bit 62 together with the first cluster, so cluster 100 would give
  // 0x4000000000000064. That is enough for list to find the folder again without a parent entry.
  EXPECT_EQ(d.id, (uint64_t(1) << 62) | cluster);
  EXPECT_EQ(d.parent, 0xFFFFFFFFFFFFFFFDull);
  EXPECT_EQ(d.attributes, 0x10u);
  EXPECT_TRUE(d.is_dir && d.deleted);
  // exFAT keeps a folder's times in its entry set in the parent folder. This folder is known only
  // by its cluster, so it has none.
  EXPECT_FALSE(d.created || d.modified || d.accessed);
  auto list = fs->list(d.id);
  ASSERT_TRUE(list);
  std::map<std::string, FileEntry> kids;
  for (auto& e : *list) kids[e.name] = e;
  ASSERT_TRUE(kids.contains("lostfile.bin"));
  ASSERT_TRUE(kids.contains("INNER"));
  EXPECT_EQ(kids.size(), 2u);
  std::string src = fixture_dir("exfat") + "/src/";
  EXPECT_EQ(read_all(*fs, kids["lostfile.bin"]), tests::slurp_file(src + "lostfile.bin"));
  auto inner = fs->list(kids["INNER"].id);
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ(read_all(*fs, (*inner)[0]), tests::slurp_file(src + "inner.txt"));
  EXPECT_TRUE(fs->orphans([](uint64_t, uint64_t) { return false; }).empty());
}

// The heap scan for lost folders under a cluster count garbled to
// 2^32 - 1: it ends at the device's end (it once asked for every 1 MiB
// batch up to the count, each read failing past the end) and finds the
// same folder starts as under the true count.
TEST_P(ExFatImage, ClusterCountPastTheDeviceEndStopsTheHeapScan) {
  auto dev = io::FileIo::open(fixture("exfat", std::string(GetParam()) + ".img"));
  ASSERT_TRUE(dev);
  auto boot = (*dev)->read_vec(0, 512);
  ASSERT_TRUE(boot);
  // Bytes 108 and 109 are the shifts for the sector and cluster size, 0x6C and 0x6D in the
  // boot-sector table above. Offsets 88 and 92 are the heap start in sectors and the cluster
  // count.
  const uint64_t bps = uint64_t(1) << (*boot)[108], cs = bps << (*boot)[109];
  const uint64_t heap = bps * bytes::le32(*boot, 88);
  const uint32_t count = bytes::le32(*boot, 92);
  // Masking off the in-use bit accepts both 0x85 and 0x05 as the first entry of a folder.
  auto file_entry = [](std::span<const uint8_t> c, uint32_t) { return (c[0] & 0x7F) == 5; };
  // Runs the same search with a chosen cluster count. The progress callback counts its calls and
  // answers true, so it never ends the scan itself.
  auto scan = [&](uint32_t claimed_count, uint64_t& batches) {
    return fat::lost_dir_clusters(**dev, heap, cs, claimed_count, {},
                                  [&](uint64_t, uint64_t) { return ++batches, true; }, file_entry);
  };
  uint64_t true_batches = 0, garbled_batches = 0;
  const auto want = scan(count, true_batches);
  const uint32_t lost = uint32_t(std::stoul(tests::slurp_file(fixture("exfat", std::string(GetParam()) + ".lost"))));
  EXPECT_NE(std::find(want.begin(), want.end(), lost), want.end());
  EXPECT_EQ(scan(0xFFFFFFFFu, garbled_batches), want);
  // One extra call is allowed for the step in which the scan notices the end of the device.
  EXPECT_LE(garbled_batches, true_batches + 1);
}

// exfat-fuse stores UTC offsets with every timestamp, so the zone the
// reader runs in does not move them.
TEST_P(ExFatImage, StoredUtcOffsetsOutweighTheLocalZone) {
  auto utc = fs->list(0);
  set_tz("Europe/Berlin");
  auto berlin = fs->list(0);
  // The zone goes back before the first ASSERT, which would otherwise leave the test early with
  // Berlin still set.
  set_tz("UTC");
  ASSERT_TRUE(utc && berlin);
  ASSERT_EQ(utc->size(), berlin->size());
  for (size_t i = 0; i < utc->size(); ++i) EXPECT_EQ((*utc)[i], (*berlin)[i]) << (*utc)[i].name;
}

INSTANTIATE_TEST_SUITE_P(Real, ExFatImage, ::testing::ValuesIn(kImages), tests::ParamName());

// A folder whose entry set starts in the last slot of a cluster of its
// fragmented parent, its stream entry in the parent's next cluster (which is
// not the adjacent one), lists and reads as The Sleuth Kit shows it.
TEST(ExFatStraddle, SetsRunIntoTheFoldersNextCluster) {
  for (const char* name : {"straddle_512.img", "straddle_4k.img"}) {
    SCOPED_TRACE(name);
    const std::string image = fixture("exfat_straddle", name);
    auto dev = io::FileIo::open(image);
    ASSERT_TRUE(dev);
    auto fs = fs::open(*dev);
    ASSERT_TRUE(fs) << fs.error().message;
    std::vector<tests::Walker::Failure> failures;
    auto ours = tests::walk_tree(**fs, {}, &failures);
    for (const auto& f : failures) ADD_FAILURE() << f.path << ": " << f.error.message;
    // The map points into ours, which therefore has to stay unchanged while the map is in use.
    std::map<std::string, const FileEntry*> by_path;
    for (const auto& l : ours) by_path.emplace(l.path, &l.entry);
    auto peers = fls(image);
    // Makes sure the image really holds the nested file; without it the comparison could pass on a
    // volume that lacks the case.
    ASSERT_TRUE(std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p.path == "big/sub/inner.txt"; }));
    for (const auto& p : peers) {
      auto hit = by_path.find(p.path);
      ASSERT_NE(hit, by_path.end()) << p.path;
      EXPECT_EQ(hit->second->is_dir, p.dir) << p.path;
      if (!p.dir) {
        EXPECT_EQ(read_all(**fs, *hit->second), tests::tsk::icat(image, p.inode).value_or("")) << p.path;
      }
    }
    EXPECT_EQ(ours.size(), peers.size());
  }
}

// --- Edits of a real volume in memory -----------------------------------

std::unique_ptr<ExFat> open_mem(std::vector<uint8_t> data) {
  auto opened = open(std::make_shared<io::MemIo>(std::move(data)));
  if (!opened) return nullptr;
  // release hands over ownership and the new unique_ptr takes it at once. The downcast holds
  // because the unqualified open is the one of this exFAT namespace, and the tests need ExFat's
  // own methods.
  return std::unique_ptr<ExFat>(static_cast<ExFat*>(opened->release()));
}

TEST(ExFatEdits, ExtentsFollowChainsAndFreeClusters) {
  std::string raw = tests::slurp_file(fixture("exfat", "exfat_4k.img"));
  std::vector<uint8_t> data(raw.begin(), raw.end());
  auto sb = *Sb::parse(std::span<const uint8_t>(data).first(512));
  // A view into data, not a copy: edits through it change the image, so they must come before
  // open_mem.
  auto fat = std::span<uint8_t>(data).subspan(size_t(sb.fat_offset), size_t(sb.fat_length));
  uint64_t cs = sb.cluster_size();
  // Cluster 2 is the first one in the heap, hence the subtraction.
  auto at = [&](uint64_t c) { return sb.heap_offset + (c - 2) * cs; };
  // A deleted 10-cluster file at `first` whose own entry is free; first+1 to
  // first+4 belong to another file, first+5 on are free.
  uint32_t first = sb.cluster_count - 40;
  // Clearing thirty entries first gives the test a known stretch, whatever the tool left there.
  for (uint32_t c = first; c < first + 30; ++c) bytes::put_le32(fat, 4 * c, 0);
  // Builds the chain first+1 to first+4: each entry names the next cluster, and the last holds the
  // end-of-chain mark.
  for (uint32_t c = first + 1; c <= first + 4; ++c) bytes::put_le32(fat, 4 * c, c == first + 4 ? 0xFFFFFFFF : c + 1);
  auto fs = open_mem(data);
  ASSERT_TRUE(fs);
  // One cluster at first, then the four taken ones are passed over, then nine from first+5 to
  // first+13 make up the ten. The variable fs does not hide the namespace, because a name before
  // :: is not looked up among variables.
  std::vector<fs::Run> want = {{at(first), cs}, {at(first + 5), 9 * cs}};
  EXPECT_EQ(fs->extents(first, 10 * cs, false, false), want);
  EXPECT_TRUE(fs->extents(first, 0, false, false).empty());
  // A directory of size 0 follows its chain only.
  EXPECT_EQ(fs->extents(first, 0, false, true), (std::vector<fs::Run>{{at(first), cs}}));
  // A contiguous file reaching past the heap is clipped to it.
  uint32_t last = sb.cluster_count + 1;
  // last is the highest cluster number, cluster_count + 1. Starting one before it leaves two
  // clusters, however large the file claims to be.
  EXPECT_EQ(fs->extents(last - 1, 10 * cs, true, false), (std::vector<fs::Run>{{at(last - 1), 2 * cs}}));
  // Cluster 1 lies below the first valid number and, on the next line, last + 1 lies above the
  // highest; both give no extents.
  EXPECT_TRUE(fs->extents(1, 10, true, false).empty());
  EXPECT_TRUE(fs->extents(last + 1, 10, true, false).empty());
  // A lost folder whose FAT entry is free is one cluster.
  EXPECT_EQ(fs->lost_extents(kLostBit | first), (std::vector<fs::Run>{{at(first), cs}}));
  EXPECT_EQ(fs->lost_extents(kLostBit | (first + 1)).size(), 1u);
  // The four chained clusters lie next to each other, so they come back as one run.
  EXPECT_EQ(fs->lost_extents(kLostBit | (first + 1))[0].length, 4 * cs);
}

// exFAT leaves the FAT entries of unfragmented files at 0: the clusters
// after a deleted file's first one that the bitmap marks in use belong to
// such files and are passed over.
TEST(ExFatEdits, FreeContinuationSkipsClustersInUse) {
  std::string raw = tests::slurp_file(fixture("exfat", "exfat_4k.img"));
  std::vector<uint8_t> data(raw.begin(), raw.end());
  auto sb = *Sb::parse(std::span<const uint8_t>(data).first(512));
  auto fat = std::span<uint8_t>(data).subspan(size_t(sb.fat_offset), size_t(sb.fat_length));
  uint64_t cs = sb.cluster_size();
  auto at = [&](uint64_t c) { return sb.heap_offset + (c - 2) * cs; };
  // The root is scanned only to learn where the allocation bitmap lies, so that its bits can be
  // edited before the volume is opened.
  auto root = scan_dir(std::span<const uint8_t>(data).subspan(size_t(at(sb.root_cluster)), size_t(cs)));
  ASSERT_TRUE(root.bitmap);
  uint64_t bitmap = at(root.bitmap->first);
  uint32_t first = sb.cluster_count - 40;
  for (uint32_t c = first; c < first + 30; ++c) {
    bytes::put_le32(fat, 4 * c, 0);
    // Bit 0 of the first bitmap byte stands for cluster 2. Cluster 13 is number 11 from there, so
    // it has bit 3 of byte 1. The reference makes the assignment below change the image itself.
    uint8_t& bit = data[size_t(bitmap + (c - 2) / 8)];
    bool used = c >= first + 1 && c <= first + 3;  // a contiguous live file
    bit = uint8_t(used ? bit | (1u << ((c - 2) % 8)) : bit & ~(1u << ((c - 2) % 8)));
  }
  auto fs = open_mem(data);
  ASSERT_TRUE(fs);
  // The FAT entries are all 0 here, so the bitmap alone tells the three used clusters apart. After
  // first, the run goes on at first+4 and takes nine clusters.
  EXPECT_EQ(fs->extents(first, 10 * cs, false, false),
            (std::vector<fs::Run>{{at(first), cs}, {at(first + 4), 9 * cs}}));
}

TEST(ExFatEdits, NoBitmapNoUsage) {
  std::string raw = tests::slurp_file(fixture("exfat", "exfat_4k.img"));
  std::vector<uint8_t> data(raw.begin(), raw.end());
  auto sb = *Sb::parse(std::span<const uint8_t>(data).first(512));
  // Turn the root's bitmap entry into an unknown type.
  uint64_t root = sb.heap_offset + (sb.root_cluster - 2) * sb.cluster_size();
  // Steps through the root's first cluster one 32-byte entry at a time, so only type bytes are
  // looked at and changed.
  for (uint64_t o = root; o < root + sb.cluster_size(); o += 32)
    if (data[o] == 0x81) data[o] = 0xA5;
  auto fs = open_mem(data);
  ASSERT_TRUE(fs);
  // Without a bitmap the usage is unknown, which is reported as no value and not as zero. Listing
  // does not need the bitmap and still works.
  EXPECT_FALSE(fs->usage());
  EXPECT_FALSE(fs->free_extents());
  EXPECT_TRUE(fs->list(0));
}

TEST(ExFatEdits, NotAnExFatVolume) {
  auto fs = open(std::make_shared<io::MemIo>(std::vector<uint8_t>(4096, 0)));
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error(), (Error{ErrorKind::InvalidData, "not an exFAT volume"}));
  // 100 bytes are less than one boot sector, so recognition has to cope with a short read.
  EXPECT_FALSE(recognize(io::MemIo(std::vector<uint8_t>(100, 0))));
}

}  // namespace
}  // namespace quorlin::fs::exfat
