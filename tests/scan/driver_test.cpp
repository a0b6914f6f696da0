// The drive pass over devices made in memory: range and chunk rules,
// unreadable sectors, the lost drive, cancellation, the memory stop, the
// volume candidates and the cancelling reader.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "quorlin/bytes.hpp"
#include "quorlin/image.hpp"
#include "quorlin/scan.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/file/scninfo.hpp"
#include "quorlin/scan/rawnames.hpp"
#include "tests/scan/fault_io.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::scan {
namespace {

struct Events {
  std::vector<ScanEvent> all;
  EventSink sink() {
    return [this](ScanEvent e) { all.push_back(std::move(e)); };
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : all)
      if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }
};

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

ScanOptions whole(uint32_t chunk = 65536) {
  ScanOptions o;
  o.length = UINT64_MAX;
  o.chunk_size = chunk;
  return o;
}

std::vector<uint8_t> data_bytes(size_t n) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + 1);
  return d;
}

TEST(ScanPass, RangeAndChunkRules) {
  auto dev = std::make_shared<io::MemIo>(data_bytes(10 * 4096 + 512));
  const struct {
    uint64_t start, length;
    uint32_t chunk;
    uint64_t want_start, want_scanned;
    uint32_t want_chunk;
    size_t want_chunks;
  } cases[] = {
      {0, UINT64_MAX, 4096, 0, 10 * 4096 + 512, 4096, 11},
      {UINT64_MAX - 5, UINT64_MAX, 4096, 10 * 4096 + 512, 0, 4096, 0},  // starts past the end
      {512, UINT64_MAX, 0, 512, 10 * 4096, 512, 80},                   // chunk 0: one sector
      {1024, 5000, 1500, 1024, 5000, 1024, 5},                         // rounded down to sectors
  };
  for (const auto& c : cases) {
    ScanOptions o;
    o.start = c.start;
    o.length = c.length;
    o.chunk_size = c.chunk;
    Events ev;
    auto r = scan(dev, o, flag(), ev.sink());
    EXPECT_EQ(r.start, c.want_start);
    EXPECT_EQ(r.bytes_scanned, c.want_scanned);
    EXPECT_EQ(r.chunk_size, c.want_chunk);
    EXPECT_EQ(r.class_map.size(), c.want_chunks);
    EXPECT_FALSE(r.resume);
    EXPECT_EQ(ev.of<event::Progress>().size(), c.want_chunks);
    ASSERT_FALSE(ev.all.empty());
    EXPECT_TRUE(std::holds_alternative<event::Finished>(ev.all.back()));
    EXPECT_EQ(ev.of<event::Phase>().front().text, "Matching volumes, metadata and files");
  }
}

TEST(ScanPass, UnreadableSectorsAreZerosAndClassTwelve) {
  auto dev = std::make_shared<FaultIo>(data_bytes(1 << 20));
  dev->bad_lo = 300 * 1024;
  dev->bad_hi = 300 * 1024 + 2048;
  Events ev;
  auto r = scan(dev, whole(), flag(), ev.sink());
  ASSERT_EQ(r.class_map.size(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(r.class_map[i], i == 4 ? kClassUnreadable : kClassData) << i;
  EXPECT_TRUE(ev.of<event::DriveLost>().empty());
  EXPECT_FALSE(r.resume);
}

TEST(ScanPass, ChunkFailingWholeWhileOffsetZeroAnswersIsNotALostDrive) {
  auto dev = std::make_shared<FaultIo>(data_bytes(1 << 20));
  dev->bad_lo = 65536;
  dev->bad_hi = 3 * 65536;
  Events ev;
  auto r = scan(dev, whole(), flag(), ev.sink());
  EXPECT_EQ(r.bytes_scanned, 1u << 20);
  EXPECT_EQ(r.class_map[1], kClassUnreadable);
  EXPECT_EQ(r.class_map[2], kClassUnreadable);
  EXPECT_TRUE(ev.of<event::DriveLost>().empty());
}

TEST(ScanPass, LostDriveStopsThePassWithAResumePoint) {
  auto dev = std::make_shared<FaultIo>(data_bytes(1 << 20));
  auto cancel = flag();
  Events ev;
  bool killed = false;
  auto r = scan(dev, whole(), cancel, [&](ScanEvent e) {
    if (auto* p = std::get_if<event::Progress>(&e); p && p->position == 2 * 65536 && !killed) {
      killed = true;
      dev->dead = true;
    }
    ev.all.push_back(std::move(e));
  });
  auto lost = ev.of<event::DriveLost>();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].text, "fault stopped responding (Input/output error); the scan was stopped");
  EXPECT_TRUE(cancel->load());
  ASSERT_TRUE(r.resume);
  EXPECT_EQ(r.resume->second, 1u << 20);
  EXPECT_EQ(r.resume->first, whole());
  // The reader may have read ahead of the chunk that found the drive gone,
  // but the pass counts only the chunks it handled.
  EXPECT_EQ(r.bytes_scanned, r.class_map.size() * 65536);
  EXPECT_GE(r.class_map.size(), 3u);
  EXPECT_LT(r.class_map.size(), 16u);
  EXPECT_TRUE(std::holds_alternative<event::Finished>(ev.all.back()));
}

TEST(ScanPass, CancelKeepsWhatWasFoundAndSetsResume) {
  auto dev = std::make_shared<io::MemIo>(data_bytes(1 << 20));
  auto cancel = flag();
  ScanOptions o = whole();
  o.host_flag = true;
  o.start = 4096;
  auto r = scan(dev, o, cancel, [&](ScanEvent e) {
    if (std::holds_alternative<event::Progress>(e)) cancel->store(true);
  });
  EXPECT_EQ(r.class_map.size(), 1u);
  ASSERT_TRUE(r.resume);
  EXPECT_EQ(r.resume->first, o);  // the options as given, not as clipped
  EXPECT_EQ(r.resume->second, 1u << 20);
}

TEST(ScanPass, MemoryStopNamesThePositionAfterTheLastChunk) {
  // Chunks whose first sector reads as an MFT record each add a loose hit,
  // which the budget counts at 24 bytes.
  std::vector<uint8_t> d(8 * 4096, 0);
  for (size_t c = 0; c < 8; ++c) {
    std::memcpy(d.data() + c * 4096, "FILE", 4);
    bytes::put_le16(d, c * 4096 + 4, 0x30);
  }
  auto dev = std::make_shared<io::MemIo>(d);
  ScanOptions o = whole(4096);
  o.memory_budget = 60;
  Events ev;
  auto r = scan(dev, o, flag(), ev.sink());
  auto stop = ev.of<event::MemoryStop>();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(r.bytes_scanned, 3u * 4096);
  EXPECT_NE(stop[0].text.find("memory budget of 0 MB at offset 12288:"), std::string::npos) << stop[0].text;
  ASSERT_TRUE(r.resume);
  EXPECT_EQ(r.class_map, (std::vector<uint8_t>{13, 13, 13}));
  EXPECT_EQ(r.loose_hits.size(), 3u);
}

TEST(ScanPass, ZeroChunksAreNotHunted) {
  std::vector<uint8_t> d(4 * 4096, 0);
  std::memcpy(d.data() + 4096 + 512, "FILE", 4);
  bytes::put_le16(d, 4096 + 512 + 4, 0x30);
  auto r = scan(std::make_shared<io::MemIo>(d), whole(4096), flag(), [](ScanEvent) {});
  EXPECT_EQ(r.class_map, (std::vector<uint8_t>{1, 13, 1, 1}));
  ASSERT_EQ(r.loose_hits.size(), 1u);
  EXPECT_EQ(r.loose_hits[0], (Evidence{4096 + 512, kMftRecord}));
}

TEST(ScanPass, MbrTablesNeedCleanStatusBytesAndAnEntry) {
  auto mbr = [](uint8_t status, bool empty) {
    std::vector<uint8_t> d(8192, 0);
    d[510] = 0x55;
    d[511] = 0xAA;
    d[446] = status;
    if (!empty) {
      d[446 + 4] = 0x83;
      bytes::put_le32(d, 446 + 8, 1);
      bytes::put_le32(d, 446 + 12, 4);
    }
    return d;
  };
  const struct {
    uint8_t status;
    bool empty;
    uint8_t want;
  } cases[] = {{0x80, false, kClassPartitionTable}, {0x00, false, kClassPartitionTable},
               {0x01, false, kClassData}, {0x00, true, kClassData}};
  for (const auto& c : cases) {
    auto r = scan(std::make_shared<io::MemIo>(mbr(c.status, c.empty)), whole(8192), flag(), [](ScanEvent) {});
    EXPECT_EQ(r.class_map.at(0), c.want) << int(c.status);
  }
}

TEST(ScanModel, ClassRulesAndFamilies) {
  EXPECT_EQ(with_volume(kClassData, FsKind::Ntfs), kClassNtfs);
  EXPECT_EQ(with_volume(kClassMetadata, FsKind::Fat32), kClassFat);
  EXPECT_EQ(with_volume(kClassUnreadable, FsKind::Fat32), kClassUnreadable);
  EXPECT_EQ(with_volume(kClassPartitionTable, FsKind::Fat32), kClassPartitionTable);
  EXPECT_EQ(with_volume(kClassData, FsKind::Iso9660), kClassMetadata);
  EXPECT_EQ(with_table(kClassNtfs), kClassPartitionTable);
  EXPECT_EQ(with_table(kClassUnreadable), kClassUnreadable);
  EXPECT_EQ(with_metadata(kClassCarved), kClassMetadata);
  EXPECT_EQ(with_metadata(kClassFat), kClassFat);
  EXPECT_EQ(with_carved(kClassMetadata), kClassMetadata);
  EXPECT_EQ(with_carved(kClassData), kClassCarved);
  EXPECT_TRUE(family_wanted({}, FsKind::Xfs));
  EXPECT_TRUE(family_wanted({FsKind::Refs}, FsKind::Ntfs));
  EXPECT_FALSE(family_wanted({FsKind::Ext4}, FsKind::Ntfs));
}

fs::Recognized rec(FsKind k, uint64_t size) {
  fs::Recognized r;
  r.kind = k;
  r.size = size;
  return r;
}

TEST(ScanCandidates, KeysEvidenceAndCounts) {
  Candidates c;
  c.hit(1000, rec(FsKind::Fat32, 1 << 20), 1000, kBootSector);
  c.hit(1000, rec(FsKind::Fat32, 2 << 20), 1000, kBootSector);  // same start, other size: a second volume
  c.hit(1000, rec(FsKind::Ntfs, 1 << 20), 1000, kBootSector);    // same key: repeat dropped, first kind kept
  c.hit(1000, rec(FsKind::Ntfs, 1 << 20), 1000, kBackupBootSector);
  ASSERT_EQ(c.order().size(), 2u);
  auto* p = c.find(1000, 1 << 20);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->recognized.kind, FsKind::Fat32);
  EXPECT_EQ(p->evidence_count, 2u);
  p->evidence.emplace_back(0, kPartitionTable);
  p->evidence.emplace_back(5000, kMftRecord);
  EXPECT_EQ(p->rcg_counts(), (std::pair<uint32_t, uint32_t>{2, 1}));
}

// What the candidates hold is counted as they come and go: a repeated piece
// of evidence costs nothing, a new candidate or new evidence costs, and
// removing or taking every candidate brings the count back to nothing.
TEST(ScanCandidates, MemoryFollowsWhatTheyHold) {
  Candidates c;
  EXPECT_EQ(c.memory(), 0u);
  fs::Recognized big = rec(FsKind::Ntfs, 1 << 20);
  big.label = std::string(200, 'L');
  c.hit(1000, big, 1000, kBootSector);
  const uint64_t one = c.memory();
  EXPECT_GE(one, sizeof(FoundPartition) + 200);
  c.hit(1000, rec(FsKind::Ntfs, 1 << 20), 1000, kBootSector);
  EXPECT_EQ(c.memory(), one);
  c.hit(1000, rec(FsKind::Ntfs, 1 << 20), 9000, kBackupBootSector);
  EXPECT_GT(c.memory(), one);
  const uint64_t with_backup = c.memory();
  c.hit(5000, rec(FsKind::Fat32, 1 << 20), 5000, kBootSector);
  EXPECT_GE(c.memory(), with_backup + sizeof(FoundPartition));
  FoundPartition p;
  p.start = 7000, p.size = 4096;
  p.recognized = rec(FsKind::Ext4, 4096);
  EXPECT_TRUE(c.add(p));
  EXPECT_FALSE(c.add(p));
  c.remove({5000, 1 << 20});
  c.take({7000, 4096});
  c.remove({1000, 1 << 20});
  EXPECT_EQ(c.memory(), 0u);
}

// The heap bytes in use now: the sanitizer's count of live allocations
// under AddressSanitizer, glibc's otherwise.
uint64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The highest heap use above its level at the start, sampled every 100 µs
// on a thread of its own while `work` runs.
template <class F>
uint64_t heap_peak_of(F&& work) {
  const uint64_t base = heap_in_use();
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{base};
  std::thread sampler([&] {
    while (!done.load()) {
      uint64_t now = heap_in_use();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  work();
  done.store(true);
  sampler.join();
  return std::max(peak.load(), heap_in_use()) - base;
}

// One sector repeated over the whole device: a flood of any size without
// holding it in memory.
class RepeatIo final : public io::BlockIo {
 public:
  RepeatIo(std::vector<uint8_t> sector, uint64_t size) : sector_(std::move(sector)), size_(size) {}
  uint64_t size() const override { return size_; }
  uint32_t sector_size() const override { return 512; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> b) const override {
    if (offset > size_ || b.size() > size_ - offset) return std::unexpected(Error(ErrorKind::UnexpectedEof, "past end"));
    for (size_t i = 0; i < b.size(); ++i) b[i] = sector_[(offset + i) % 512];
    return {};
  }
  std::string name() const override { return "repeat"; }

 private:
  std::vector<uint8_t> sector_;
  uint64_t size_;
};

// The scan of `dev` with `budget` and the writing of its result file, whose
// peak heap use stays inside the budget: what the pass keeps is bounded by
// it, and the steps after the pass and the file's encoding hold no second
// copy of the found volumes.
void expect_scan_inside_budget(const io::Device& dev, uint64_t budget) {
  ScanOptions o = whole(1 << 20);
  o.memory_budget = budget;
  size_t stops = 0, volumes = 0;
  const uint64_t peak = heap_peak_of([&] {
    auto r = scan(dev, o, flag(), [&](const ScanEvent& e) { stops += std::holds_alternative<event::MemoryStop>(e); });
    volumes = r.volumes.size();
    auto file = scninfo::to_bytes(r, dev->name(), dev->size());
    EXPECT_TRUE(file);
  });
  EXPECT_EQ(stops, 1u);
  EXPECT_GT(volumes, 1000u);
  EXPECT_LE(peak, budget) << volumes << " volumes";
}

TEST(ScanPass, FloodOfBootSectorsPeaksInsideTheBudget) {
  std::ifstream in(tests::fixture("ntfs", "full.img"), std::ios::binary);
  std::vector<uint8_t> boot(512);
  in.read(reinterpret_cast<char*>(boot.data()), 512);
  ASSERT_EQ(std::string(boot.begin() + 3, boot.begin() + 7), "NTFS");
  expect_scan_inside_budget(std::make_shared<RepeatIo>(boot, uint64_t(512) << 20), 50'000'000);
}

// A FAT32 volume (mkfs.fat) whose serial number was changed in its boot
// sector and not in the backup six sectors on: no other volume has that
// serial, so the boot sector is still the volume's own start, not a copy
// of another volume's to be read past through the backup.
TEST(ScanPass, StartWhoseSerialItsBackupLacksStaysTheStart) {
  std::ifstream in(tests::fixture("fat", "fat32.img"), std::ios::binary);
  std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(d.size(), 4096u);
  ASSERT_EQ(std::memcmp(d.data() + 82, "FAT32", 5), 0);
  ASSERT_EQ(std::memcmp(d.data() + 67, d.data() + 3072 + 67, 4), 0);
  bytes::put_le32(d, 67, 0x12345678);
  auto r = scan(std::make_shared<io::MemIo>(d), whole(), flag(), [](const ScanEvent&) {});
  ASSERT_EQ(r.volumes.size(), 1u);
  const FoundPartition& v = r.volumes[0];
  EXPECT_EQ(v.start, 0u);
  EXPECT_EQ(v.size, d.size());
  EXPECT_TRUE(std::count(v.evidence.begin(), v.evidence.end(), Evidence{0, std::string(kBootSector)}));
  std::string serial;
  for (const auto& g : v.recognized.props)
    for (const auto& row : g.rows)
      if (row.label == "Volume Serial") serial = row.value;
  EXPECT_EQ(serial, "1234-5678");
}

// A drive that is one NTFS boot sector (made by mkntfs) over and over: each
// sector starts a new candidate volume. The candidates count in the memory
// estimate, so the pass stops at the budget with a resume point instead of
// holding a candidate for every sector of the drive.
TEST(ScanPass, FloodOfBootSectorsStopsAtTheBudget) {
  std::ifstream in(tests::fixture("ntfs", "full.img"), std::ios::binary);
  std::vector<uint8_t> boot(512);
  in.read(reinterpret_cast<char*>(boot.data()), 512);
  ASSERT_EQ(std::string(boot.begin() + 3, boot.begin() + 7), "NTFS");
  std::vector<uint8_t> d;
  for (size_t i = 0; i < 16384; ++i) d.insert(d.end(), boot.begin(), boot.end());
  auto dev = std::make_shared<io::MemIo>(d);
  ScanOptions o = whole(65536);
  o.memory_budget = 4'000'000;
  Events ev;
  auto r = scan(dev, o, flag(), ev.sink());
  ASSERT_EQ(ev.of<event::MemoryStop>().size(), 1u);
  ASSERT_TRUE(r.resume);
  EXPECT_LT(r.bytes_scanned, d.size() / 2);
  EXPECT_GT(r.volumes.size(), 0u);
  EXPECT_LE(r.volumes.size(), r.bytes_scanned / 512);
}

// A dynamic VHD (made by qemu-img) whose block table points every entry at
// its one block of NTFS boot sectors: 8 GiB of boot sectors from a 2 MiB
// file. The scan stops at the budget, quickly, with a memory_stop event.
TEST(ScanPass, VhdOfRepeatedBootSectorBlocksStopsAtTheBudget) {
  int st = 0;
  tests::run_command("command -v qemu-img", &st);
  if (st != 0) GTEST_SKIP() << "qemu-img (qemu-utils) is not installed";
  std::ifstream in(tests::fixture("ntfs", "full.img"), std::ios::binary);
  std::vector<uint8_t> boot(512);
  in.read(reinterpret_cast<char*>(boot.data()), 512);
  const std::string raw = tests::temp_path("flood.raw"), vhd = tests::temp_path("flood.vhd"),
                    out = tests::temp_path("flood.scn");
  {
    std::ofstream o(raw, std::ios::binary);
    for (size_t i = 0; i < 4096; ++i) o.write(reinterpret_cast<const char*>(boot.data()), 512);
  }
  std::filesystem::resize_file(raw, uint64_t(8) << 30);
  tests::run_command("qemu-img convert -f raw -O vpc -o subformat=dynamic " + tests::sh_quote(raw) + " " +
                         tests::sh_quote(vhd),
                     &st);
  std::filesystem::remove(raw);
  ASSERT_EQ(st, 0);
  // Every entry of the block table gets the first block's sector number.
  std::fstream f(vhd, std::ios::binary | std::ios::in | std::ios::out);
  std::vector<uint8_t> head(4096);
  f.read(reinterpret_cast<char*>(head.data()), 4096);
  const uint64_t dyn = bytes::be64(head, 16), table = bytes::be64(head, dyn + 16);
  const uint32_t entries = bytes::be32(head, dyn + 28);
  std::vector<uint8_t> bat(size_t(entries) * 4);
  f.seekg(std::streamoff(table));
  f.read(reinterpret_cast<char*>(bat.data()), std::streamsize(bat.size()));
  ASSERT_GT(entries, 4000u);
  ASSERT_NE(bytes::be32(bat, 0), 0xFFFFFFFFu);
  for (uint32_t i = 1; i < entries; ++i) std::memcpy(bat.data() + 4 * i, bat.data(), 4);
  f.seekp(std::streamoff(table));
  f.write(reinterpret_cast<const char*>(bat.data()), std::streamsize(bat.size()));
  f.close();
  const std::string events = tests::run_command("timeout 120 " + tests::sh_quote(tests::bin_dir() + "/quorlin-probe") +
                                                    " scan " + tests::sh_quote(vhd) + " --memory-budget 4000000 -o " +
                                                    tests::sh_quote(out) + " 2>&1 >/dev/null",
                                                &st);
  EXPECT_EQ(st, 0);
  EXPECT_NE(events.find("\"event\":\"memory_stop\""), std::string::npos);
  EXPECT_NE(events.find("memory budget of 3 MB at offset"), std::string::npos);
  // Read through the VHD reader in this process, the scan and its result
  // file keep their heap inside the budget.
  auto img = image::open(vhd);
  ASSERT_TRUE(img);
  expect_scan_inside_budget(img->device, 50'000'000);
}

FoundPartition found(FsKind k, uint64_t start, uint64_t size, bool recognised, std::string label = "") {
  FoundPartition p;
  p.recognized = rec(k, size);
  p.recognized.label = std::move(label);
  p.start = start;
  p.size = size;
  if (recognised) p.evidence.emplace_back(start, kBootSector);
  else p.evidence.emplace_back(start + 4096, kFatDirectory);
  return p;
}

TEST(ScanExtra, SearchOnceAndVolumeNames) {
  std::vector<FoundPartition> v = {found(FsKind::Ext4, 0, 1ull << 30, true),
                                   found(FsKind::Fat32, 4096, 100, false),
                                   found(FsKind::Ext4, 0, 2ull << 30, true),
                                   found(FsKind::Fat32, 4096, 200, true)};
  // The larger of two at one start, in the place of the first; a volume
  // found from records only is always searched.
  EXPECT_EQ(search_once(v), (std::vector<size_t>{2, 1, 3}));
  EXPECT_EQ(volume_name(found(FsKind::Ntfs, 1048576, 10, true)), "NTFS at 1.00 MB");
  EXPECT_EQ(volume_name(found(FsKind::Ntfs, 1048576, 10, true, "DATA")), "DATA");
}

TEST(ScanCancelIo, RefusesAfterCancelAndTurnsFailuresIntoALostDrive) {
  auto dev = std::make_shared<FaultIo>(data_bytes(65536));
  auto cancel = flag();
  auto c = std::make_shared<CancelIo>(dev, cancel);
  std::vector<uint8_t> b(512);
  EXPECT_TRUE(c->read_at(512, b));
  EXPECT_EQ(c->write_at(0, b).error().message, "object is read-only");
  EXPECT_FALSE(c->writable());
  dev->dead = true;
  for (int i = 0; i < 63; ++i) EXPECT_FALSE(c->read_at(512, b));
  EXPECT_FALSE(cancel->load());
  EXPECT_FALSE(c->read_at(512, b));  // the 64th in a row
  EXPECT_TRUE(cancel->load());
  EXPECT_EQ(c->take_lost(), "fault stopped responding (Input/output error); the scan was stopped");
  EXPECT_FALSE(c->take_lost());
  uint64_t before = dev->reads;
  auto r = c->read_at(0, b);
  EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(r.error().message, "scan stopped");
  EXPECT_EQ(dev->reads, before);
}

TEST(ScanCancelIo, FailuresWhileOffsetZeroAnswersAreNoLostDrive) {
  auto dev = std::make_shared<FaultIo>(data_bytes(65536));
  dev->bad_lo = 4096;
  dev->bad_hi = 8192;
  auto cancel = flag();
  CancelIo c(dev, cancel);
  std::vector<uint8_t> b(512);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(c.read_at(4096, b));
  EXPECT_FALSE(cancel->load());
  EXPECT_FALSE(c.take_lost());
}

TEST(ScanRawNames, ApplyRenamesOnceAndLaterPairsWin) {
  std::vector<RawFile> files(2);
  files[0].offset = 100;
  files[0].name = "file_1.raw";
  files[1].offset = 200;
  files[1].name = "file_2.raw";
  RawOrigin a{"VOL", "docs", "a.txt", 0, 1000, 0};
  RawOrigin b{"VOL", "", "b.txt", 0, 1000, 1};
  EXPECT_EQ(rawnames::apply_raw_names(files, {{100, a}, {100, b}}), 1u);
  EXPECT_EQ(files[0].name, "b.txt");
  EXPECT_EQ(files[0].flag & 8, 8);
  EXPECT_EQ(rawnames::apply_raw_names(files, {{100, b}}), 0u);
  EXPECT_EQ(rawnames::apply_raw_names(files, {{100, a}}), 1u);
  EXPECT_EQ(files[0].name, "a.txt");
  EXPECT_EQ(files[1].name, "file_2.raw");
}

TEST(ScanCarved, FinalNamesPerTypeAndClassMarks) {
  ScanResult r;
  r.start = 0;
  r.chunk_size = 1000;
  r.class_map = {1, 12, 1, 2};
  Events ev;
  auto hit = [](uint64_t start, uint64_t size, uint32_t code, uint8_t end_state) {
    return ftscan::Hit{.ext = {}, .start = start, .size = size, .type_code = code, .end_state = end_state};
  };
  raw_hits(r, {hit(2500, 10, 0x4A504547, 0), hit(1500, 10, 0x4A504547, 3), hit(100, 5, 0x504E4720, 6), hit(3100, 1, 1, 0)},
           ev.sink());
  auto provisional = ev.of<event::RawFile>();
  ASSERT_EQ(provisional.size(), 4u);
  EXPECT_EQ(provisional[3].file.name, "file_4.raw");
  final_raw_names(r);
  EXPECT_EQ(r.raw_files[0].offset, 100u);
  EXPECT_EQ(r.raw_files[0].name, "file_1.raw");
  EXPECT_EQ(r.raw_files[1].name, "file_1.raw");  // the first of its type
  EXPECT_EQ(r.raw_files[2].name, "file_2.raw");
  EXPECT_EQ(r.raw_files[2].flag, 0);
  EXPECT_EQ(r.class_map, (std::vector<uint8_t>{10, 12, 10, 2}));
}

TEST(ScanSynthIo, RegionsAndBounds) {
  auto drive = std::make_shared<io::MemIo>(data_bytes(8192));
  byfiles::SynthIo s({1, 2, 3, 4}, drive, 8, 1000, 100);
  std::vector<uint8_t> b(12);
  ASSERT_TRUE(s.read_at(2, b));
  std::vector<uint8_t> want = {3, 4, 0, 0, 0, 0};
  for (size_t i = 0; i < 6; ++i) want.push_back(drive->data()[1000 + i]);
  EXPECT_EQ(b, want);
  std::vector<uint8_t> none;
  EXPECT_TRUE(s.read_at(100, none));
  std::vector<uint8_t> one(1);
  EXPECT_EQ(s.read_at(100, one).error().message, "read past end of volume");
  EXPECT_EQ(s.read_vec(UINT64_MAX, 2).error().message, "read past end of volume");
  EXPECT_EQ(s.write_at(0, one).error().message, "object is read-only");
  EXPECT_EQ(s.sector_size(), 512u);
  std::vector<props::PropGroup> g = {props::PropGroup("A").row("Cluster Size", "+4096").row("Cluster Size", "8"),
                                     props::PropGroup("B").row("Block Size", "40 96").row("Big", "18446744073709551616")};
  EXPECT_EQ(byfiles::prop_number(g, "Cluster Size"), 4096u);
  EXPECT_FALSE(byfiles::prop_number(g, "Block Size"));
  EXPECT_FALSE(byfiles::prop_number(g, "Big"));
  EXPECT_FALSE(byfiles::prop_number(g, "Missing"));
}

}  // namespace
}  // namespace quorlin::scan
