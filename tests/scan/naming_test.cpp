// Naming carved files from the trees of volumes the pass found on the
// fixture disks: carved files placed where real files start get the
// files' names, folders and deleted flags, lost files their extra folders.
#include <gtest/gtest.h>

#include <map>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/scan.hpp"
#include "quorlin/scan/rawnames.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan {
namespace {

struct Named {
  std::string folder, name;
  uint8_t deleted;
  bool operator==(const Named&) const = default;
};

CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// A carved file at the first byte of every file the volume lists under
// `folder` (deleted ones included), sized as the file.
void carve_files_of(const io::Device& disk, const FoundPartition& v, fs::FileId folder, std::vector<RawFile>& out,
                    int depth = 0) {
  auto fsys = fs::open(io::SliceIo::make(disk, v.start, v.size, "v"));
  ASSERT_TRUE(fsys);
  auto list = (*fsys)->list(folder);
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir && depth < 4) carve_files_of(disk, v, e.id, out, depth + 1);
    if (!e.is_dir && !e.runs.empty()) {
      RawFile f;
      f.offset = v.start + e.runs.front().offset;
      f.size = e.size;
      f.name = "file_" + std::to_string(out.size() + 1) + ".raw";
      out.push_back(f);
    }
  }
}

TEST(ScanNaming, CarvedFilesTakeTheNamesOfTheFilesThatStartThere) {
  auto disk = *io::FileIo::open(quorlin::tests::fixture("scan", "gpt.img"));
  ScanOptions o;
  o.length = UINT64_MAX;
  auto r = scan_volumes(disk, o, flag(), [](ScanEvent) {});
  ASSERT_FALSE(r.volumes.empty());
  const FoundPartition& fat = r.volumes.front();
  ASSERT_EQ(fat.recognized.label, "SCANFAT32");
  auto root = fs::open(io::SliceIo::make(disk, fat.start, fat.size, "v"));
  std::vector<RawFile> carved;
  carve_files_of(disk, fat, (*root)->root(), carved);
  ASSERT_GE(carved.size(), 3u);
  std::vector<std::string> phases;
  auto pairs = rawnames::name_raw_files(disk, r.volumes, carved, {}, flag(), [&](ScanEvent e) {
    if (auto* p = std::get_if<event::Phase>(&e)) phases.push_back(p->text);
  });
  EXPECT_EQ(phases, std::vector<std::string>{"Naming found files in SCANFAT32 (1 of 1)"});
  std::map<std::string, Named> got;
  for (const auto& [off, o] : pairs) {
    EXPECT_EQ(o.volume_name, "SCANFAT32");
    EXPECT_EQ(o.volume_start, fat.start);
    got[o.file_name] = {o.folder, o.file_name, o.deleted};
  }
  EXPECT_EQ(got["photo.jpg"], (Named{"", "photo.jpg", 0}));
  EXPECT_EQ(got["report.txt"], (Named{"docs", "report.txt", 0}));
  // The deleted file in /old, its first letter gone with the deletion.
  EXPECT_EQ(got["?mall.bin"], (Named{"old", "?mall.bin", 1}));
  EXPECT_EQ(rawnames::apply_raw_names(carved, pairs), pairs.size());
  EXPECT_EQ(rawnames::apply_raw_names(carved, pairs), 0u);
  // A cancelled scan names nothing.
  auto cancel = flag();
  cancel->store(true);
  EXPECT_TRUE(rawnames::name_raw_files(disk, r.volumes, carved, {}, cancel, [](ScanEvent) {}).empty());
}

TEST(ScanNaming, LostFilesAreNamedFromTheirExtraFolders) {
  auto disk = *io::FileIo::open(quorlin::tests::fixture("scan", "mbr.img"));
  ScanOptions o;
  o.length = UINT64_MAX;
  auto r = scan_volumes(disk, o, flag(), [](ScanEvent) {});
  auto extra = extra_files(disk, r.volumes, flag(), [](ScanEvent) {});
  ASSERT_EQ(extra.size(), 2u);
  const ExtraFile* lost_file = nullptr;
  const ExtraFile* lost_folder = nullptr;
  for (const auto& x : extra) (x.entry.is_dir ? lost_folder : lost_file) = &x;
  ASSERT_TRUE(lost_file && lost_folder);
  // The lost folder still holds report.txt: carve it, and the lost file.
  FoundPartition vol;
  for (const auto& v : r.volumes)
    if (v.start == lost_folder->volume_start) vol = v;
  std::vector<RawFile> carved(1);
  carved[0].offset = vol.start + lost_file->entry.runs.front().offset;
  carved[0].size = lost_file->entry.size;
  carve_files_of(disk, vol, lost_folder->entry.id, carved);
  ASSERT_EQ(carved.size(), 2u);
  auto pairs = rawnames::name_raw_files(disk, r.volumes, carved, extra, flag(), [](ScanEvent) {});
  ASSERT_EQ(pairs.size(), 2u);
  std::map<uint64_t, RawOrigin> by(pairs.begin(), pairs.end());
  EXPECT_EQ(by[carved[0].offset].folder, "Extra Found Files");
  EXPECT_EQ(by[carved[0].offset].file_name, lost_file->entry.name);
  EXPECT_EQ(by[carved[1].offset].folder, "Extra Found Folders/" + lost_folder->entry.name);
  EXPECT_EQ(by[carved[1].offset].file_name, "report.txt");
  EXPECT_EQ(by[carved[1].offset].volume_name, "scanext2");
}

}  // namespace
}  // namespace quorlin::scan

namespace quorlin::scan {
namespace {

TEST(ScanKinds, OnlyVolumesOfTheWantedFamiliesAreKept) {
  auto disk = *io::FileIo::open(quorlin::tests::fixture("scan", "mbr.img"));
  const struct {
    std::vector<FsKind> kinds;
    std::vector<FsKind> want;
  } cases[] = {
      {{}, {FsKind::Fat16, FsKind::Ext2, FsKind::Ntfs}},
      {{FsKind::Ext4}, {FsKind::Ext2}},
      {{FsKind::Refs}, {FsKind::Ntfs}},  // one family with NTFS
      {{FsKind::Xfs}, {}},
  };
  for (const auto& c : cases) {
    ScanOptions o;
    o.length = UINT64_MAX;
    o.kinds = c.kinds;
    auto r = scan_volumes(disk, o, flag(), [](ScanEvent) {});
    std::vector<FsKind> got;
    for (const auto& v : r.volumes) got.push_back(v.recognized.kind);
    EXPECT_EQ(got, c.want) << c.kinds.size();
  }
}

}  // namespace
}  // namespace quorlin::scan
