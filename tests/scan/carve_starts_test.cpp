// In a carving pass the threads that read the chunks also find the starts
// the carver's recogniser sees in them, and the carver takes those in
// place of searching each position. These tests hold a pass that way
// against one whose carver searches every position itself: the same
// carved files, records, class map and events, in chunks of several sizes,
// from an odd start and under a memory budget that stops the pass.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <random>

#include "quorlin/scan/internal.hpp"
#include "tests/scan/fault_io.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan {
namespace {

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> out{std::istreambuf_iterator<char>(f), {}};
  if (out.empty()) ADD_FAILURE() << path << " is missing";
  return out;
}

// Files that real tools made, each at a sector after random bytes, with a
// run of zeros now and then, and a FAT volume made by mkfs among them.
std::vector<uint8_t> drive() {
  const struct {
    const char *fixture, *file;
  } files[] = {
      {"carve_files", "baseline.jpg"},    {"carve_files", "deflated.zip"},  {"carve_files", "members.gz"},
      {"carve_files", "linear.pdf"},      {"carve_files", "numbers.txt"},   {"carve_files", "tiles.tif"},
      {"carve_files", "note.docx"},       {"carve_layouts", "p1.psd"},      {"carve_layouts", "s1.flac"},
      {"carve_layouts", "s1.tta"},        {"carve_layouts", "s2.tta"},      {"carve_layouts", "c1.cpio"},
      {"carve_layouts", "e1.c"},          {"carve_media", "song.mp3"},      {"carve_media", "moov-end.mp4"},
      {"carve_office", "note.doc"},       {"carve_pe", "hello.exe"},        {"fat", "fat12.img"},
  };
  const auto noise = slurp(tests::fixture("carve_files", "random.bin"));
  std::mt19937 rng(42);
  std::vector<uint8_t> d(8192, 0);
  for (const auto& f : files) {
    const auto bytes = slurp(tests::fixture(f.fixture, f.file));
    const size_t n = rng() % 3 == 0 ? 70000 : 512 + rng() % 5000;
    for (size_t i = 0; i < n; ++i) d.push_back(n == 70000 ? 0 : noise[(d.size() + i) % noise.size()]);
    d.resize((d.size() + 511) / 512 * 512, 0);
    d.insert(d.end(), bytes.begin(), bytes.end());
  }
  d.resize((d.size() + 65536 + 511) / 512 * 512, 0);
  return d;
}

// Each event as a line: its kind and what it says.
struct Trace {
  std::vector<std::string> lines;
  EventSink sink() {
    return [this](ScanEvent e) {
      std::string s = std::to_string(e.index());
      if (auto* p = std::get_if<event::Progress>(&e)) s += " " + std::to_string(p->position) + " " + std::to_string(p->chunk_class);
      if (auto* r = std::get_if<event::RawFile>(&e))
        s += " " + r->file.name + " " + std::to_string(r->file.offset) + " " + std::to_string(r->file.size) + " " +
             std::to_string(r->file.type_code) + " " + std::to_string(r->file.flag);
      if (auto* m = std::get_if<event::MemoryStop>(&e)) s += " " + m->text;
      if (auto* w = std::get_if<event::Warning>(&e)) s += " " + w->text;
      lines.push_back(std::move(s));
    };
  }
};

// Each pass on a drive of its own from `make` (a failing drive keeps
// count of its reads).
void expect_same_pass(const std::function<io::Device()>& make, const ScanOptions& o, const std::string& what) {
  SCOPED_TRACE(what);
  Trace searched_events, handed_events, reader_events;
  const auto searched = scan_volumes(make(), o, flag(), searched_events.sink(), PassThreads{0, false, true});
  const auto handed = scan_volumes(make(), o, flag(), handed_events.sink(), PassThreads{3, false, false});
  const auto reader = scan_volumes(make(), o, flag(), reader_events.sink(), PassThreads{0, false, false});
  EXPECT_GT(searched.raw_files.size(), 10u);
  for (const auto* got : {&handed, &reader}) {
    EXPECT_EQ(searched.bytes_scanned, got->bytes_scanned);
    EXPECT_EQ(searched.class_map, got->class_map);
    EXPECT_EQ(searched.raw_candidates, got->raw_candidates);
    EXPECT_EQ(searched.resume.has_value(), got->resume.has_value());
    ASSERT_EQ(searched.records.size(), got->records.size());
    for (size_t i = 0; i < searched.records.size(); ++i) EXPECT_EQ(searched.records[i], got->records[i]) << i;
    ASSERT_EQ(searched.raw_files.size(), got->raw_files.size());
    for (size_t i = 0; i < searched.raw_files.size(); ++i) {
      const auto &w = searched.raw_files[i], &g = got->raw_files[i];
      EXPECT_EQ(w.name, g.name) << i;
      EXPECT_EQ(w.offset, g.offset) << i;
      EXPECT_EQ(w.size, g.size) << i;
      EXPECT_EQ(w.type_code, g.type_code) << i;
      EXPECT_EQ(w.flag, g.flag) << i;
    }
    EXPECT_EQ(searched.volumes.size(), got->volumes.size());
  }
  EXPECT_EQ(searched_events.lines, handed_events.lines);
  EXPECT_EQ(searched_events.lines, reader_events.lines);
}

TEST(ScanCarveStarts, StartsFoundByTheReadingThreadsCarveTheSame) {
  auto dev = std::make_shared<io::MemIo>(drive(), "tool files");
  const struct {
    uint64_t start;
    uint32_t chunk;
    uint64_t budget;
  } cases[] = {
      {0, 1u << 20, 0}, {0, 4096, 0}, {0, 70000, 0}, {1000, 70000, 0}, {1000, 65536, 0},
      // Stops part way: the carved files up to there and the stop, as ever.
      {0, 65536, 3'000},
  };
  for (const auto& c : cases) {
    ScanOptions o;
    o.start = c.start;
    o.length = UINT64_MAX;
    o.chunk_size = c.chunk;
    o.carve = true;
    o.memory_budget = c.budget;
    if (c.budget) {
      const auto r = scan_volumes(dev, o, flag(), [](ScanEvent) {}, PassThreads{0, false, true});
      EXPECT_TRUE(r.resume.has_value()) << "the budget stops the pass";
      EXPECT_GT(r.raw_files.size(), 0u);
    }
    expect_same_pass([&] { return dev; }, o,
                     "from " + std::to_string(c.start) + " in chunks of " + std::to_string(c.chunk) +
                         (c.budget ? " with a budget" : ""));
  }
}

// A chunk whose every sector failed has its first sector read again: the
// carver sees that sector as read (its starts found again), and as left
// by the failed read when that read fails too (it then searches the chunk
// itself): the same either way as a pass whose carver searches.
TEST(ScanCarveStarts, UnreadableChunkReadAgainCarvesTheSame) {
  auto d = drive();
  const auto text = slurp(tests::fixture("carve_files", "numbers.txt"));
  // In zeros after the files, at a chunk's start.
  const uint64_t at = (d.size() + 65536) / 32768 * 32768;
  d.resize(at + 131072, 0);
  std::copy(text.begin(), text.begin() + 4096, d.begin() + at);
  // The sector's two tries in the tolerant reads of the chunk before (its
  // overlap) and of its own chunk, or every read.
  for (uint64_t misses : {4u, 1000u}) {
    SCOPED_TRACE(misses == 4 ? "read again" : "failing again");
    auto make = [&]() -> io::Device {
      auto dev = std::make_shared<FaultIo>(d);
      dev->bad_lo = at, dev->bad_hi = at + 32768, dev->flaky = 512;
      dev->flaky_misses = misses;
      return dev;
    };
    ScanOptions o;
    o.length = UINT64_MAX;
    o.chunk_size = 32768;
    o.carve = true;
    expect_same_pass(make, o, "a chunk unreadable");
  }
}

}  // namespace
}  // namespace quorlin::scan
