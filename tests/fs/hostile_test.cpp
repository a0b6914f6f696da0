// Hostile copies of tool-made volumes: one folder listing whose entries all
// share a looping cluster chain, one blindly multiplying extent tree or one
// sound but heavily fragmented chain or tree must stay within what the
// device's real data can need, and reading such an entry ends where its data
// does.
#include <gtest/gtest.h>

#include <cstring>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/io.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs {
namespace {

// The folder below the root by that name, or the root for an empty name.
FileId folder_named(FileSystem& fs, const char* name) {
  if (!*name) return fs.root();
  auto top = fs.list(fs.root());
  if (!top) return fs.root();
  for (const auto& e : *top)
    if (e.name == name) return e.id;
  return fs.root();
}

TEST(HostileListings, SharedLoopsAndTreesStayBounded) {
  const struct {
    const char* image;
    const char* folder;  // below the root; empty for the root
    size_t entries;
    size_t max_runs;   // in the whole listing
    uint64_t max_read;  // bytes one entry can give
  } cases[] = {
      // 4,096 entries naming the loop 2 -> 3 -> 2: two clusters each.
      {"fat16_loop.img", "", 4096, 2 * 4096, 2 * 2048},
      // 7,500 file sets naming the loop 200 -> 201 -> 200: two clusters each.
      {"exfat_loop.img", "", 7500, 2 * 7500, 2 * 4096},
      // 330 names of one inode whose tree maps 340 x 340 blocks if walked
      // blindly: its leaf once per name.
      {"ext_loop.img", "many", 332, 340 * 330, 340 * 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto dev = io::FileIo::open(tests::fixture("hostile", c.image));
    ASSERT_TRUE(dev);
    auto fs = open(*dev);
    ASSERT_TRUE(fs) << fs.error().message;
    FileId folder = folder_named(**fs, c.folder);
    if (*c.folder) {
      ASSERT_NE(folder, (*fs)->root());
    }
    auto list = (*fs)->list(folder);
    ASSERT_TRUE(list) << list.error().message;
    size_t runs = 0;
    const FileEntry* file = nullptr;
    for (const auto& e : *list) {
      runs += e.runs.size();
      if (!e.is_dir && !file) file = &e;
    }
    EXPECT_GE(list->size(), c.entries - 2);
    EXPECT_LE(list->size(), c.entries);
    EXPECT_LE(runs, c.max_runs);
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> buf(1 << 20);
    uint64_t total = 0;
    for (int i = 0; i < 4096; ++i) {
      auto n = (*fs)->read(*file, total, buf);
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      total += *n;
    }
    EXPECT_LE(total, c.max_read);
  }
}

// Every unit of these files holds one 32-bit number over and over: unit k
// holds first + step * k.
void expect_units(FileSystem& fs, const FileEntry& file, uint64_t unit, uint32_t first, uint32_t step,
                  uint64_t from, uint64_t length) {
  std::vector<uint8_t> buf(static_cast<size_t>(length));
  auto n = fs.read(file, from, buf);
  ASSERT_TRUE(n) << n.error().message;
  ASSERT_EQ(*n, length) << file.name << " at " << from;
  for (uint64_t at = 0; at < length; at += 4) {
    uint64_t k = (from + at) / unit;
    uint32_t want = uint32_t(first + step * k), got = 0;
    std::memcpy(&got, buf.data() + at, 4);
    ASSERT_EQ(got, want) << file.name << " at " << from + at;
  }
}

TEST(HostileListings, FragmentedSharedDataStaysWithinTheListingBudget) {
  const struct {
    const char* image;
    const char* folder;  // below the root; empty for the root
    size_t entries;
    uint64_t unit;    // cluster or block size
    uint64_t size;    // of every file
    uint32_t first;   // the number the file's first unit holds; 0: any
    uint32_t step;
  } cases[] = {
      // 4,096 entries naming one chain of 6,000 clusters 2, 4, 6, ...
      {"fat16_frag.img", "", 4096, 512, 6000 * 512, 2, 2},
      // 7,500 file sets naming one chain of 2,000 clusters 400, 402, ...
      {"exfat_frag.img", "", 7500, 4096, 2000 * 4096, 400, 2},
      // 330 names of one inode whose 115,600 extents all map one block.
      {"ext_frag.img", "many", 330, 4096, 340ull * 340 * 4096, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto dev = io::FileIo::open(tests::fixture("hostile", c.image));
    ASSERT_TRUE(dev);
    auto fs = open(*dev);
    ASSERT_TRUE(fs) << fs.error().message;
    FileId folder = folder_named(**fs, c.folder);
    if (*c.folder) {
      ASSERT_NE(folder, (*fs)->root());
    }
    auto list = (*fs)->list(folder);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), c.entries);
    size_t runs = 0;
    const FileEntry* with_runs = nullptr;
    const FileEntry* without = nullptr;
    for (const auto& e : *list) {
      runs += e.runs.size();
      EXPECT_EQ(e.size, c.size) << e.name;
      if (!e.runs.empty() && !with_runs) with_runs = &e;
      if (e.runs.empty()) without = &e;
    }
    // Blindly, the listing would hold entries x runs (2.4 to 38 million).
    EXPECT_LE(runs, kListingRuns);
    ASSERT_NE(with_runs, nullptr);
    ASSERT_NE(without, nullptr);
    // Both kinds of entry read right: from its runs, and from the volume
    // once its listing's budget was spent.
    for (const FileEntry* file : {with_runs, without}) {
      uint32_t first = c.first;
      if (first == 0) {
        uint8_t head[4];
        ASSERT_EQ((*fs)->read(*file, 0, head).value_or(0), 4u);
        std::memcpy(&first, head, 4);
      }
      uint64_t head = std::min<uint64_t>(c.size, 4 << 20), tail = std::min<uint64_t>(c.size, 1 << 20);
      expect_units(**fs, *file, c.unit, first, c.step, 0, head);
      expect_units(**fs, *file, c.unit, first, c.step, c.size - tail, tail);
      std::vector<uint8_t> past(16);
      EXPECT_EQ((*fs)->read(*file, c.size, past).value_or(1), 0u);
    }
  }
}

}  // namespace
}  // namespace quorlin::fs
