// The probe against dd on the same images: what a person debugging sees
// must be the bytes on the disk.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

#include "tests/support/fixture.hpp"

using quorlin::tests::bin_dir;
using quorlin::tests::fixture;
using quorlin::tests::run_command;

namespace {

std::string probe(const std::string& args, int* st = nullptr) {
  return run_command(bin_dir() + "/quorlin-probe " + args, st);
}

std::string dd(const std::string& path, uint64_t off, uint64_t len) {
  return run_command("dd if='" + path + "' bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(off) +
                     " count=" + std::to_string(len) + " status=none");
}

}  // namespace

TEST(Probe, ReadEqualsDd) {
  std::string img = fixture("raw", "disk.img");
  struct Range {
    uint64_t off, len;
  };
  for (auto r : {Range{700, 20000}, Range{0, 512}, Range{1048576 + 1024, 4096}, Range{10485760 - 3, 3},
                 Range{5, 3 << 20}}) {
    int st = -1;
    std::string got = probe("read '" + img + "' " + std::to_string(r.off) + " " + std::to_string(r.len), &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got.size(), r.len);
    EXPECT_TRUE(got == dd(img, r.off, r.len)) << "range " << r.off << "+" << r.len;
  }
}

TEST(Probe, ReadPastTheEndIsAnError) {
  std::string img = fixture("raw", "disk.img");
  int st = 0;
  auto j = nlohmann::json::parse(probe("read '" + img + "' 10485760 1", &st));
  EXPECT_EQ(st, 1);
  EXPECT_EQ(j["message"], "read past end of device");
  // A slice confines reads to its window.
  j = nlohmann::json::parse(probe("read '" + img + "' 100 1 --offset 1048576 --size 100", &st));
  EXPECT_EQ(j["message"], "read past end of region");
}

TEST(Probe, InfoOfImageAndLoopDevice) {
  std::string img = fixture("raw", "disk.img");
  auto j = nlohmann::json::parse(probe("info '" + img + "'"));
  EXPECT_EQ(j["size"], 10485760);
  EXPECT_EQ(j["sector_size"], 512);
  if (!quorlin::tests::can_use_loop_devices()) GTEST_SKIP() << "needs root and /dev/loop-control for loop devices";
  int st = 0;
  std::string loop = run_command("losetup --find --show --read-only --sector-size 4096 '" + img + "' 2>/dev/null", &st);
  if (st != 0) GTEST_SKIP() << "losetup could not attach a loop device here";
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  auto k = nlohmann::json::parse(probe("info " + loop));
  std::string bytes = probe("read " + loop + " 700 20000 --tolerant");
  run_command("losetup -d " + loop);
  EXPECT_EQ(k["size"], 10485760);
  EXPECT_EQ(k["sector_size"], 4096);
  EXPECT_TRUE(bytes == dd(img, 700, 20000));
}

TEST(Probe, NoFileSystemOnAnEmptyDevice) {
  std::string img = fixture("raw", "pattern.bin");
  auto j = nlohmann::json::parse(probe("fs '" + img + "'"));
  EXPECT_EQ(j["recognized"], false);
  int st = 0;
  j = nlohmann::json::parse(probe("ls '" + img + "'", &st));
  EXPECT_EQ(st, 1);
  EXPECT_EQ(j["message"],
            "The selected disk does not contain any supported file systems or the file system is corrupted.");
}

// Files deleted on a mounted ext4 come back through the probe by their old
// paths, byte-exact, from the journal's copies.
TEST(Probe, DeletedExtFilesComeBackByPath) {
  if (!quorlin::tests::can_use_loop_devices()) GTEST_SKIP() << "the fixture mounts ext volumes: needs root and loop devices";
  std::string dir = quorlin::tests::fixture_dir("ext_deleted");
  ASSERT_FALSE(dir.empty());
  auto file = [](const std::string& p) { return run_command("cat '" + p + "'"); };
  for (std::string img : {"ext4_csum.img", "ext4_plain.img", "ext3.img"}) {
    std::string path = dir + "/" + img;
    EXPECT_TRUE(probe("cat '" + path + "' a.bin") == file(dir + "/orig_a.bin")) << img;
    EXPECT_TRUE(probe("cat '" + path + "' gone/b.bin") == file(dir + "/orig_b.bin")) << img;
    auto listing = nlohmann::json::parse(probe("ls '" + path + "' -r --deleted"));
    std::set<std::string> paths;
    for (const auto& e : listing) {
      EXPECT_TRUE(e["deleted"].get<bool>()) << img;
      paths.insert(e["path"].get<std::string>());
    }
    EXPECT_TRUE(paths.count("gone/c.txt")) << img;
    EXPECT_FALSE(paths.count("keep/stay.txt")) << img;
  }
}

// Mistyped command lines end with the usage and status 2, asking for help
// prints it to standard output with status 0, and nothing is run on a
// negative number.
TEST(Probe, CommandLineMistakes) {
  const std::string img = fixture("raw", "disk.img");
  const struct {
    std::string args;
    int status;
    std::string out;  // in standard output
    std::string err;  // in standard error
  } cases[] = {
      {"--help", 0, "usage: quorlin-probe COMMAND", ""},
      {"ls -h", 0, "usage: quorlin-probe COMMAND", ""},
      {"", 2, "", "usage: quorlin-probe COMMAND"},
      {"lss " + img, 2, "", "unknown command lss"},
      {"ls " + img + " --recursve", 2, "", "unknown option --recursve for ls"},
      {"ls " + img + " -x", 2, "", "unknown option -x for ls"},
      {"read " + img + " --deleted 0 1", 2, "", "unknown option --deleted for read"},
      {"read " + img + " -1 512", 1, "not a number: -1", ""},
      {"read " + img + " 0 1 --offset=-512", 1, "not a number: -512", ""},
      {"info /nonexistent/disk.img", 1, "/nonexistent/disk.img: ", ""},
  };
  for (const auto& c : cases) {
    int st = -1;
    const std::string out = run_command(bin_dir() + "/quorlin-probe " + c.args + " 2>/dev/null", &st);
    const std::string err = run_command(bin_dir() + "/quorlin-probe " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(st, c.status) << c.args;
    EXPECT_NE(out.find(c.out), std::string::npos) << c.args << "\n" << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << c.args << "\n" << err;
  }
}
