// The scanner's pass over buffers: zero runs becoming regions, a parser
// that cannot go on stopping the pass so the next buffer examines the
// position again, and eviction of open files past 128.
#include <gtest/gtest.h>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/scan.hpp"
#include "quorlin/carve/ftscan.hpp"
#include "quorlin/carve/ftscan/block.hpp"
#include "tests/carve/drive.hpp"

namespace quorlin::scan::ftscan {
namespace {

using filetypes::code;

// An ACE archive's head: a type of strong rules with neither checker nor
// parser, and the default closing thresholds.
const uint8_t HEAD_ACE[] = {1, 2, 3, 4, 5, 6, 7, '*', '*', 'A', 'C', 'E', '*', '*'};

void put_head(std::vector<uint8_t>& d, uint64_t at) { std::copy(std::begin(HEAD_ACE), std::end(HEAD_ACE), d.begin() + at); }

std::vector<std::pair<uint64_t, uint64_t>> regions_of(const std::vector<uint8_t>& drive) {
  ScanOptions o;
  o.types = std::vector<uint32_t>{code("ACE")};
  FtScan s(o);
  s.scan(0, drive, drive.size());
  s.finish();
  return s.empty_regions;
}

TEST(Pass, ZeroRunsOf63SectorsBecomeRegions) {
  struct Case {
    uint64_t run_sectors;
    bool region;
  };
  for (auto c : {Case{62, false}, Case{63, false}, Case{64, true}, Case{200, true}}) {
    // Data, the run, data again (its first bytes nonzero, so the run
    // loses its last sector when it ends).
    std::vector<uint8_t> d((c.run_sectors + 8) * 512, 0);
    std::fill(d.begin(), d.begin() + 2048, 0x41);
    std::fill(d.begin() + 2048 + c.run_sectors * 512, d.end(), 0x41);
    const auto regions = regions_of(d);
    EXPECT_EQ(!regions.empty(), c.region) << c.run_sectors;
    if (!regions.empty()) {
      EXPECT_EQ(regions[0].first, 2048u);
      EXPECT_EQ(regions[0].second, (c.run_sectors - 1) * 512);
    }
  }
  // A run that ends at a data sector beginning with zeros keeps its last
  // sector: 63 make a region.
  std::vector<uint8_t> d((63 + 8) * 512, 0);
  std::fill(d.begin(), d.begin() + 2048, 0x41);
  std::fill(d.begin() + 2048 + 63 * 512 + 16, d.end(), 0x41);
  const auto r = regions_of(d);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::pair<uint64_t, uint64_t>(2048, 63 * 512)));
}

// Sectors that look empty by the six words they are classed by but hold a
// nonzero byte elsewhere, among the first 16 sectors of a run: the region
// begins after the last of them. Further into the run such a sector no
// longer moves the region.
TEST(Pass, AZeroRegionBeginsAfterTheRunsFirstSectorsThatHoldData) {
  struct Case {
    std::vector<uint64_t> dirty;  // sectors of the run with a byte at offset 40
    uint64_t skipped;             // sectors the region begins later
  };
  const Case cases[] = {{{}, 0}, {{0}, 1}, {{4}, 5}, {{0, 2, 9}, 10}, {{15}, 16}, {{16}, 0}, {{3, 40}, 4}};
  for (const auto& c : cases) {
    const uint64_t run = 200;
    std::vector<uint8_t> d((run + 8) * 512, 0);
    std::fill(d.begin(), d.begin() + 2048, 0x41);
    std::fill(d.begin() + 2048 + run * 512, d.end(), 0x41);
    for (uint64_t k : c.dirty) d[2048 + k * 512 + 40] = 7;
    const auto r = regions_of(d);
    ASSERT_EQ(r.size(), 1u) << c.skipped;
    EXPECT_EQ(r[0].first, 2048 + c.skipped * 512) << c.skipped;
    EXPECT_EQ(r[0].first + r[0].second, 2048 + (run - 1) * 512) << c.skipped;
  }
}

// A parser whose first call cannot go on, then goes on: the pass stops at
// its start and the next buffer examines that start again.
int again_calls = 0;
struct AgainOnce {
  uint8_t actual_parse(png::BlockOut& out, uint64_t, std::span<const uint8_t>) {
    if (again_calls++ == 0) return png::BLOCK_AGAIN;
    out.block_end = 1000;
    out.min_end = out.expected_end = 1000;
    return png::BLOCK_LAST;
  }
};
std::unique_ptr<FtParser> new_again() { return std::make_unique<png::BlockAdapter<AgainOnce>>(); }

TEST(Pass, AParserThatCannotGoOnStopsThePassAtItsStart) {
  auto ds = descs(std::vector<uint32_t>{code("ACE")});
  for (auto& d : ds)
    if (d.type->code == code("ACE")) d.parser = new_again;
  again_calls = 0;
  FtScan s(std::move(ds));
  std::vector<uint8_t> drive(64 * 1024, 0);
  put_head(drive, 8192);
  std::fill(drive.begin() + 8192 + 16, drive.begin() + 8192 + 1000, 0x33);
  auto first = s.scan(0, std::span(drive).first(32768), 16384);
  EXPECT_TRUE(first.empty());
  // The next buffer starts before the stop: it resumes there.
  auto second = s.scan(4096, std::span(drive).subspan(4096), drive.size() - 4096);
  auto rest = s.finish();
  second.insert(second.end(), rest.begin(), rest.end());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].start, 8192u);
  EXPECT_EQ(second[0].size, 1000u);
  EXPECT_EQ(second[0].end_state, END_EXACT);
  EXPECT_EQ(again_calls, 2);
}

TEST(Pass, The129thOpenFileEvictsTheFirstWithoutParser) {
  ScanOptions o;
  o.types = std::vector<uint32_t>{code("ACE")};
  FtScan s(o);
  // 129 picture heads one sector apart, each sector partial (its last
  // words not zero): a start of the same type after a partial sector is
  // too weak to close a file, so all stay open.
  std::vector<uint8_t> drive(140 * 512, 0);
  for (uint64_t i = 0; i < 129; ++i) {
    put_head(drive, i * 512);
    drive[i * 512 + 508] = 1;
  }
  auto hits = s.scan(0, drive, drive.size());
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].start, 0u);
  EXPECT_EQ(hits[0].size, 128u * 512);  // evicted when the 129th start was found
  auto rest = s.finish();
  EXPECT_EQ(hits.size() + rest.size(), 129u);
}

// A text step that reaches past the next buffer's owned part is not carried
// over: that buffer is examined again from its start and finds the text
// there, which starts before the find the buffer before made past its own
// part. Both come out, in volume order.
TEST(Pass, TextFoundAgainAfterALongTextStepComesOutInOrder) {
  const std::string words = "lorem ipsum dolor sit amet the quick brown fox jumps over the lazy dog ";
  std::vector<uint8_t> drive(2665, 0);
  for (size_t i = 2112; i < 2624; ++i) drive[i] = uint8_t(words[(i - 2112) % words.size()]);
  FtScan s(descs(std::nullopt, true));
  std::vector<Hit> hits;
  constexpr uint64_t kChunk = 4 * 512 + 100;
  for (uint64_t pos = 0; pos < drive.size(); pos += kChunk) {
    const uint64_t own = std::min<uint64_t>(kChunk, drive.size() - pos);
    auto h = s.scan(pos, std::span<const uint8_t>(drive).subspan(pos), own);
    hits.insert(hits.end(), h.begin(), h.end());
  }
  auto rest = s.finish();
  hits.insert(hits.end(), rest.begin(), rest.end());
  ASSERT_GE(hits.size(), 2u);
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].start, hits[i].start) << i;
  EXPECT_NE(testing::hit_at(hits, kChunk), nullptr);
}

}  // namespace
}  // namespace quorlin::scan::ftscan
