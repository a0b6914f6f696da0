// Fuzz harness: every record scan of the drive pass fed each 512-byte
// position of an arbitrary drive, as the record hunt feeds them, then
// finished; every boot-sector layout is also asked for its record at each
// position, whatever the recogniser would have said, superblock copies are
// placed in their volumes, and the bytes are read as found volumes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/io.hpp"
#include "quorlin/scan/record_scans.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin::scan;
  std::span<const uint8_t> drive(data, size);
  scnitems::FatDirs dirs;
  scnitems::FatFats fats;
  scnmeta::MftChunks mft;
  dirs.now = 133000000000000000ull;
  scnfs::ApfsSupers apfs(dirs.now);
  scnfs::HfsScan hfs(dirs.now);
  // Tree pages that reach past the input are read from it as a drive.
  quorlin::io::Device dev = std::make_shared<quorlin::io::MemIo>(std::vector<uint8_t>(data, data + size), "fuzz");
  scnfs::RefsScan refs(dev, dirs.now);
  size_t records = 0;
  // A superblock copy's volume, recognised through the copy.
  auto window = [&](uint64_t at) { return quorlin::io::SliceIo::make(dev, at, size - at, "fuzz"); };
  auto fs_seen = [](quorlin::io::Device d) { return quorlin::fs::recognize(*d) ? size_t(1) : size_t(0); };
  std::vector<scnmeta::ExtCopy> ext_copies;
  std::vector<scnufs::UfsCopy> ufs_copies;
  std::vector<uint64_t> xfs_positions;
  for (size_t o = 0; o < size; o += 512) {
    auto b = drive.subspan(o);
    if (b.size() >= 512 && b[56] == 0x53 && b[57] == 0xEF)
      ext_copies.push_back({0, o, std::vector<uint8_t>(b.begin(), b.begin() + std::min<size_t>(b.size(), 1024))});
    for (uint8_t k = 0; k <= uint8_t(quorlin::fs::FsKind::Unknown); ++k)
      if (auto r = scnitems::boot_record(quorlin::fs::FsKind(k), b, o)) {
        ++records;
        if (r->code == 0x101) dirs.add_root(scnitems::fat_root(r->payload).value_or(0));
      }
    if (scnmeta::ext_dir_record(b, o)) ++records;
    if (b.size() >= 1376 && scnufs::magic(b)) {
      ufs_copies.push_back({o, std::vector<uint8_t>(b.begin(), b.begin() + 1376)});
      if (auto at = scnufs::copy_origin(*dev, o, b)) records += fs_seen(scnfs::with_copy(window(*at), 8192, b.first(1376)));
    }
    if (b.size() >= 512 && b[0] == 'X' && b[1] == 'F' && b[2] == 'S' && b[3] == 'B') {
      xfs_positions.push_back(o);
      if (auto at = scnxfs::copy_origin(*dev, o, b)) records += fs_seen(scnfs::with_copy(window(*at), 0, b.first(512)));
    }
    if (o + 4 <= size && b[0] == 'F' && b[1] == 'I' && b[2] == 'L' && b[3] == 'E') mft.push(o, b);
    dirs.push(b, o);
    fats.push(o, b);
    apfs.feed(o, b);
    hfs.feed(o, b);
    refs.feed(o, b);
  }
  records += dirs.finish().size() + fats.finish().size() + mft.finish(dirs.now).size() + apfs.finish().size() +
             hfs.finish().size() + refs.finish().size();
  // The same bytes as a found volume of each kind whose records are read
  // from the volume after the pass.
  std::vector<ScanRecord> found;
  for (auto k : {quorlin::fs::FsKind::Iso9660, quorlin::fs::FsKind::Xfs, quorlin::fs::FsKind::Ufs2,
                 quorlin::fs::FsKind::Apfs}) {
    auto v = scnfs::volume_records(dev, k, 0, 0);
    found.insert(found.end(), v.begin(), v.end());
    // With the first superblock-like position standing in for a lost one.
    if (!ufs_copies.empty()) {
      v = scnfs::volume_records(dev, k, 0, 0, ufs_copies.front().position);
      found.insert(found.end(), v.begin(), v.end());
    }
    if (!xfs_positions.empty()) {
      v = scnfs::volume_records(dev, k, 0, 0, xfs_positions.back());
      found.insert(found.end(), v.begin(), v.end());
    }
  }
  scnufs::ufs_super_stats(*dev, found, ufs_copies, dirs.now, 0, size, 4096);
  scnxfs::xfs_super_stats(*dev, found, xfs_positions, dirs.now, 0, size, 4096);
  records += found.size();
  // Superblock statistics over every superblock-like position, with a chunk
  // size that makes the walk cross chunk ends.
  records += scnmeta::ext_super_records(*dev, ext_copies, dirs.now, 0, size, 4096).size();
  return records > 2 * size + 64 ? 1 : 0;
}
