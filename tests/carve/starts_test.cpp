// The starts of a chunk can be found apart from the pass (on the threads
// that read the chunks) and handed to it: the pass must then carve exactly
// what it carves searching every position itself. These tests lay files
// made by real tools out as drives hold them (packed, between random bytes,
// between runs of zeros) and carve them both ways in chunks of several
// sizes and from an odd start.
#include <gtest/gtest.h>

#include <random>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftscan.hpp"
#include "quorlin/carve/ftscan/recognizer.hpp"
#include "quorlin/scan.hpp"
#include "tests/carve/feed.hpp"

namespace quorlin::scan::ftscan {
namespace {

using quorlin::scan::ftscan::testing::fixture_file;

// What one way of carving gave: the finds and both side lists.
struct Carved {
  std::vector<Hit> hits;
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  std::vector<std::pair<uint64_t, uint32_t>> dropped;
  size_t found = 0, unsure = 0;  // entries of the starts handed over
};

// Carves `drive` from byte `first` on (taken as that drive position) in
// chunks of `chunk` bytes that overlap the next by up to 8 KiB.
Carved carve(FtScan s, const std::vector<uint8_t>& drive, uint64_t chunk, uint64_t first, bool with_starts) {
  Carved out;
  auto take = [&](std::vector<Hit> hits) {
    out.hits.insert(out.hits.end(), hits.begin(), hits.end());
    out.regions.insert(out.regions.end(), s.empty_regions.begin(), s.empty_regions.end());
    s.empty_regions.clear();
    out.dropped.insert(out.dropped.end(), s.dropped.begin(), s.dropped.end());
    s.dropped.clear();
  };
  for (uint64_t pos = first; pos < drive.size(); pos += chunk) {
    const uint64_t own = std::min<uint64_t>(chunk, drive.size() - pos);
    const auto buf = std::span<const uint8_t>(drive).subspan(pos, std::min<uint64_t>(own + 8192, drive.size() - pos));
    if (!with_starts) {
      take(s.scan(pos, buf, own));
      continue;
    }
    const Starts starts = s.starts(buf, own);
    out.found += starts.found.size();
    out.unsure += starts.unsure.size();
    take(s.scan(pos, buf, own, &starts));
  }
  take(s.finish());
  return out;
}

// Files of many kinds from the fixtures that real tools made.
std::vector<std::vector<uint8_t>> tool_files() {
  const struct {
    const char* fixture;
    std::vector<const char*> names;
  } sets[] = {
      {"carve_files",
       {"baseline.jpg", "progressive.jpg", "camera.jpg", "big-endian.tif", "tiles.tif", "deflated.zip", "stored.zip",
        "streamed.zip", "zip64.zip", "app.jar", "members.gz", "plain.gz", "linear.pdf", "updated.pdf", "objstm.pdf",
        "note.docx", "note.odt", "sheet.xlsx", "numbers.txt", "note.txt", "sheet.csv"}},
      {"carve_layouts",
       {"a1.arj", "b1.bz2", "c1.cpio", "d1.vhd", "e1.elf", "e1.c", "f1.pfb", "g1.ps", "i1.icc", "m1.szdd", "m1.txt",
        "n1.sgi", "n1.xwd", "p1.ico", "p1.pict", "p1.psd", "p1.pgm", "q1.aif", "q1.au", "s1.flac", "s1.ogg", "s1.tta",
        "s2.tta", "s1.wav", "s1.wma", "s1.mpc", "t1.idl"}},
      {"carve_media", {"song.mp3", "moov-start.mp4", "moov-end.mp4", "video.flv", "video.mkv", "program.mpg",
                       "video.swf", "video.mxf"}},
      {"carve_office", {"note.doc", "sheet.xls", "movie.avi", "setup.msi"}},
      {"carve_pe", {"hello.exe", "driver.sys", "font.fon"}},
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& set : sets)
    for (const char* name : set.names) out.push_back(fixture_file(set.fixture, name));
  return out;
}

enum class Gap { Packed, Random, Zeros };

// The files one after the other: packed back to back at any byte, or each
// at a sector after random bytes or after 64 KiB of zeros.
std::vector<uint8_t> lay_out(const std::vector<std::vector<uint8_t>>& files, Gap gap) {
  const auto noise = fixture_file("carve_files", "random.bin");
  std::mt19937 rng(38);
  std::vector<uint8_t> d(4096, 0);
  for (const auto& f : files) {
    if (gap == Gap::Random) {
      const size_t n = 512 + rng() % 6000;
      for (size_t i = 0; i < n; ++i) d.push_back(noise[(d.size() + i) % noise.size()]);
    } else if (gap == Gap::Zeros) {
      d.resize(d.size() + 65536, 0);
    }
    if (gap != Gap::Packed) d.resize((d.size() + 511) / 512 * 512, 0);
    d.insert(d.end(), f.begin(), f.end());
  }
  d.resize(d.size() + 70000, 0);
  return d;
}

void expect_same(const Carved& want, const Carved& got) {
  EXPECT_EQ(want.regions, got.regions);
  EXPECT_EQ(want.dropped, got.dropped);
  ASSERT_EQ(want.hits.size(), got.hits.size());
  for (size_t i = 0; i < want.hits.size(); ++i) {
    const Hit &w = want.hits[i], &g = got.hits[i];
    SCOPED_TRACE("find " + std::to_string(i) + " at " + std::to_string(w.start));
    EXPECT_EQ(w.start, g.start);
    EXPECT_EQ(w.size, g.size);
    EXPECT_EQ(w.type_code, g.type_code);
    EXPECT_EQ(w.end_state, g.end_state);
    EXPECT_EQ(w.score_mantissa, g.score_mantissa);
    EXPECT_EQ(w.score_exponent, g.score_exponent);
    EXPECT_TRUE(w.ext == g.ext);
  }
}

TEST(CarveStarts, StartsFoundApartCarveWhatThePassFindsItself) {
  const auto files = tool_files();
  size_t found = 0, unsure = 0;
  for (Gap gap : {Gap::Packed, Gap::Random, Gap::Zeros}) {
    const auto drive = lay_out(files, gap);
    const struct {
      const char* name;
      bool all;  // every carvable type (plain text among them) or the default ones
    } kinds[] = {{"default types", false}, {"every carvable type", true}};
    // Small chunks put many files across a chunk's end; an odd start puts
    // every examined position off the sectors the files begin at.
    const struct {
      uint64_t chunk, first;
    } passes[] = {{4096, 0}, {69632, 1000}, {1u << 20, 0}};
    for (const auto& k : kinds)
      for (const auto& p : passes) {
        SCOPED_TRACE(std::string(k.name) + ", layout " + std::to_string(int(gap)) + ", chunk " +
                     std::to_string(p.chunk) + ", from " + std::to_string(p.first));
        auto make = [&] { return k.all ? FtScan(descs(std::nullopt, true)) : FtScan(ScanOptions{}); };
        const Carved searched = carve(make(), drive, p.chunk, p.first, false);
        const Carved handed = carve(make(), drive, p.chunk, p.first, true);
        EXPECT_GE(searched.hits.size(), 10u);
        expect_same(searched, handed);
        found += handed.found;
        unsure += handed.unsure;
      }
  }
  // Both kinds of entry were handed over: starts found apart, and
  // positions where a text may begin left to the pass.
  EXPECT_GT(found, 0u);
  EXPECT_GT(unsure, 0u);
}

// Starts found in a buffer of another length are not the pass's: it
// searches every position itself, and finds the same.
TEST(CarveStarts, StartsOfAnotherBufferAreLeftAside) {
  const auto drive = lay_out(tool_files(), Gap::Random);
  const uint64_t chunk = 65536;
  auto carve_with = [&](bool wrong) {
    FtScan s(ScanOptions{});
    std::vector<Hit> out;
    for (uint64_t pos = 0; pos < drive.size(); pos += chunk) {
      const uint64_t own = std::min<uint64_t>(chunk, drive.size() - pos);
      const auto buf = std::span<const uint8_t>(drive).subspan(pos, std::min<uint64_t>(own + 8192, drive.size() - pos));
      // A shorter buffer's starts: none at all past its end.
      const Starts starts = wrong ? s.starts(buf.first(std::min<size_t>(buf.size(), 1024)), 512) : Starts{};
      auto hits = s.scan(pos, buf, own, wrong ? &starts : nullptr);
      out.insert(out.end(), hits.begin(), hits.end());
    }
    auto rest = s.finish();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const auto want = carve_with(false), got = carve_with(true);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].start, got[i].start) << i;
    EXPECT_EQ(want[i].size, got[i].size) << i;
    EXPECT_EQ(want[i].type_code, got[i].type_code) << i;
  }
}

}  // namespace
}  // namespace quorlin::scan::ftscan
