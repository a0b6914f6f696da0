// Every reader against an independent one: for each {fixture, family,
// oracle} row the volume is opened through the reader table, and every
// live file the oracle lists must be ours too with the same name, size and
// bytes (and no live file of ours may be missing from the oracle), and
// every deleted file the oracle finds in a live or deleted folder must be
// among our deleted entries. A new reader adds rows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "quorlin/fs/dispatch.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/tree.hpp"
#include "tests/support/tsk.hpp"

namespace quorlin::tests {
namespace {

using fs::FsKind;

enum class Oracle { SleuthKit };

struct Row {
  const char* fixture;
  const char* image;
  FsKind family;
  Oracle oracle;
  const char* flags;  // extra arguments for the oracle
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.fixture << "/" << r.image; }

// (FAT's "?" of a deleted entry's lost first character is The Sleuth Kit's
// "_".)
constexpr Row kRows[] = {
    {"fat", "fat12.img", FsKind::Fat12, Oracle::SleuthKit, ""},
    {"fat", "fat12_4k.img", FsKind::Fat12, Oracle::SleuthKit, ""},
    {"fat", "fat16.img", FsKind::Fat16, Oracle::SleuthKit, ""},
    {"fat", "fat16_odd.img", FsKind::Fat16, Oracle::SleuthKit, ""},
    {"fat", "fat32.img", FsKind::Fat32, Oracle::SleuthKit, ""},
    {"fat", "fat32_4k.img", FsKind::Fat32, Oracle::SleuthKit, ""},
    {"fat", "floppy.img", FsKind::Fat12, Oracle::SleuthKit, ""},
    {"exfat", "exfat_512.img", FsKind::ExFat, Oracle::SleuthKit, ""},
    {"exfat", "exfat_4k.img", FsKind::ExFat, Oracle::SleuthKit, ""},
    {"exfat", "exfat_s4k.img", FsKind::ExFat, Oracle::SleuthKit, ""},
    {"exfat", "exfat_128k.img", FsKind::ExFat, Oracle::SleuthKit, ""},
    {"ntfs", "geo-512-512.img", FsKind::Ntfs, Oracle::SleuthKit, ""},
    {"ntfs", "geo-4096-512.img", FsKind::Ntfs, Oracle::SleuthKit, ""},
    {"ntfs", "geo-65536-4096.img", FsKind::Ntfs, Oracle::SleuthKit, ""},
    {"ntfs", "full.img", FsKind::Ntfs, Oracle::SleuthKit, ""},
    {"ntfs", "comp512.img", FsKind::Ntfs, Oracle::SleuthKit, ""},
    {"ext", "ext2.img", FsKind::Ext2, Oracle::SleuthKit, ""},
    {"ext", "ext3.img", FsKind::Ext3, Oracle::SleuthKit, ""},
    {"ext", "ext4_1k.img", FsKind::Ext4, Oracle::SleuthKit, ""},
    {"ext", "ext4_4k.img", FsKind::Ext4, Oracle::SleuthKit, ""},
    {"ext", "ext4_64k.img", FsKind::Ext4, Oracle::SleuthKit, ""},
    {"ext", "ext4_meta.img", FsKind::Ext4, Oracle::SleuthKit, ""},
    {"ext", "ext4_nojournal.img", FsKind::Ext4, Oracle::SleuthKit, ""},
    {"iso9660", "plain.iso", FsKind::Iso9660, Oracle::SleuthKit, "-f iso9660"},
    {"iso9660", "joliet.iso", FsKind::Iso9660, Oracle::SleuthKit, "-f iso9660"},
};

// What the oracle lists of one volume.
struct Listing {
  std::map<std::string, tsk::BodyRow> live;  // path -> row (files and folders)
  std::map<std::string, uint64_t> streams;   // "path:name" -> size
  std::set<std::string> deleted;             // paths of deleted files
};

bool metadata_path(const std::string& path) {
  if (path.find("(Volume Label Entry)") != std::string::npos) return true;
  for (size_t pos = 0; pos < path.size();) {
    if (path[pos] == '$') return true;
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return false;
}

Listing oracle_listing(const Row& row, const std::string& image) {
  Listing out;
  for (auto& r : tsk::fls_m(image, row.flags)) {
    if (metadata_path(r.path) || r.path.ends_with(" ($FILE_NAME)")) continue;
    const size_t slash = r.path.rfind('/');
    const size_t colon = r.path.find(':', slash == std::string::npos ? 0 : slash);
    if (row.family == FsKind::Ntfs && colon != std::string::npos) {
      if (!r.deleted) out.streams[r.path] = r.size;
      continue;
    }
    if (r.deleted) {
      if (!r.dir && !r.realloc && !r.untyped()) out.deleted.insert(r.path);
      continue;
    }
    out.live[r.path] = r;
  }
  return out;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string oracle_name(std::string path, FsKind family) {
  if (family == FsKind::Fat12 || family == FsKind::Fat16 || family == FsKind::Fat32)
    std::replace(path.begin(), path.end(), '?', '_');
  return path;
}

constexpr size_t kMaxCompared = 96;

class Conformance : public ::testing::TestWithParam<Row> {};

TEST_P(Conformance, LiveAndDeletedFilesAgreeWithTheOracle) {
  const Row& row = GetParam();
  const std::string image = fixture(row.fixture, row.image);
  auto dev = io::FileIo::open(image);
  ASSERT_TRUE(dev) << image;
  auto opened = fs::open(*dev);
  ASSERT_TRUE(opened) << image << ": " << opened.error().message;
  auto& vol = **opened;
  EXPECT_EQ(vol.kind(), row.family);

  const Listing theirs = oracle_listing(row, image);
  ASSERT_FALSE(theirs.live.empty()) << "the oracle lists nothing on " << image;

  std::vector<Walker::Failure> failures;
  std::map<std::string, fs::FileEntry> ours;
  for (auto& l : walk_tree(vol, {}, &failures))
    if (!metadata_path(l.path) && l.entry.name != "." && l.entry.name != "..") ours.emplace(l.path, l.entry);
  EXPECT_TRUE(failures.empty()) << failures.front().path << ": " << failures.front().error.message;

  const size_t stride = std::max<size_t>(1, theirs.live.size() / kMaxCompared);
  size_t files = 0;
  for (const auto& [path, r] : theirs.live) {
    auto it = ours.find(path);
    if (it == ours.end()) {
      // One file under several names in one folder (hard links): a reader
      // may list it once.
      const bool linked = std::any_of(theirs.live.begin(), theirs.live.end(), [&](const auto& other) {
        return other.second.inode == r.inode && parent_of(other.first) == parent_of(path) && ours.contains(other.first);
      });
      if (!linked) ADD_FAILURE() << row.image << ": the oracle's " << path << " is not ours";
      continue;
    }
    const fs::FileEntry& e = it->second;
    EXPECT_EQ(e.is_dir, r.dir) << row.image << ": " << path;
    if (r.dir || !r.mode.starts_with("r/r")) continue;
    EXPECT_EQ(e.size, r.size) << row.image << ": " << path;
    // Bytes of a spread of the files: a folder of thousands would otherwise
    // cost thousands of peer runs.
    if (files++ % stride != 0) continue;
    auto want = tsk::icat(image, r.inode, row.flags);
    if (!want) continue;  // the oracle cannot read it
    auto got = read_all(vol, e);
    ASSERT_TRUE(got) << row.image << ": " << path << ": " << got.error().message;
    EXPECT_TRUE(std::string(got->begin(), got->end()) == *want)
        << row.image << ": " << path << " differs from the oracle's bytes";
  }
  for (const auto& [path, e] : ours)
    EXPECT_TRUE(theirs.live.contains(path)) << row.image << ": our " << path << " is not the oracle's";

  for (const auto& [path, size] : theirs.streams) {
    const size_t colon = path.rfind(':');
    auto it = ours.find(path.substr(0, colon));
    ASSERT_NE(it, ours.end()) << row.image << ": " << path;
    const std::string name = path.substr(colon + 1);
    auto s = std::find_if(it->second.streams.begin(), it->second.streams.end(),
                          [&](const auto& st) { return st.first == name; });
    ASSERT_NE(s, it->second.streams.end()) << row.image << ": stream " << path;
    EXPECT_EQ(s->second, size) << row.image << ": stream " << path;
  }

  if (theirs.deleted.empty()) return;
  std::set<std::string> ours_deleted;
  for (auto& l : walk_tree(vol, {.deleted = true, .lost = true}))
    if (l.entry.deleted && !l.entry.is_dir) ours_deleted.insert(oracle_name(l.path, row.family));
  for (const auto& path : theirs.deleted)
    EXPECT_TRUE(ours_deleted.contains(path)) << row.image << ": the oracle's deleted " << path << " is not ours";
}

INSTANTIATE_TEST_SUITE_P(Readers, Conformance, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = std::string(info.param.fixture) + "_" + info.param.image;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
}  // namespace quorlin::tests
