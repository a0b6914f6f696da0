// Hostile copies of tool-made volumes: one folder listing whose entries all
// share a looping cluster chain or one blindly multiplying extent tree must
// stay within what the device's real data can need, and reading such an
// entry ends.
#include <gtest/gtest.h>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/io.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs {
namespace {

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
    FileId folder = (*fs)->root();
    if (*c.folder) {
      auto top = (*fs)->list(folder);
      ASSERT_TRUE(top);
      for (const auto& e : *top)
        if (e.name == c.folder) folder = e.id;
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

}  // namespace
}  // namespace quorlin::fs
