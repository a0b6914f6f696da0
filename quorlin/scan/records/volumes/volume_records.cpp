// Records of volumes the scan found whole: a handful of structures read
// straight from the drive per family, sorted by code and drive position,
// each position once.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/records/volumes/volume_records.hpp"

namespace quorlin::scan::scnfs {

std::optional<std::vector<uint8_t>> VolumeReader::read(uint64_t offset, uint64_t length) const {
  auto at = arith::checked_add(start, offset);
  if (!at) return std::nullopt;
  auto stop = arith::checked_add(*at, length);
  if (!stop || *stop > end) return std::nullopt;
  auto got = device.read_vec(*at, length);
  if (!got || got->size() != length) return std::nullopt;
  return std::move(*got);
}

io::Device with_copy(io::Device window, uint64_t at, Bytes copy) {
  std::vector<uint8_t> head(at, 0);
  head.insert(head.end(), copy.begin(), copy.end());
  const uint64_t n = head.size(), size = window->size();
  if (size < n) return window;
  return std::make_shared<byfiles::SynthIo>(std::move(head), window, n, n, size);
}

namespace {

// The first bytes of an ext volume rebuilt from the superblock copy at x
// and the copy of the group descriptors that follows it in the next block:
// the superblock at 1,024 and the descriptors in the block after the first
// data block, zeros elsewhere. With the meta_bg layout (descriptors spread
// over the volume) only the superblock is laid.
std::optional<std::vector<uint8_t>> ext_copy(const io::BlockIo& drive, uint64_t x, bool tables) {
  constexpr uint64_t kMaxTable = 32ull << 20;
  auto sb = drive.read_vec(x, 1024);
  if (!sb || sb->size() != 1024) return std::nullopt;
  Bytes b(*sb);
  const uint32_t e = bytes::le32(b, 24);
  if (e > 6 || bytes::le16(b, 56) != 0xEF53) return std::nullopt;
  const uint64_t bs = uint64_t(1024) << e, first = bytes::le32(b, 20), per_group = bytes::le32(b, 32);
  const uint32_t incompat = bytes::le32(b, 96);
  const bool wide = incompat & 0x80, meta_bg = incompat & 0x10;
  const uint64_t blocks = bytes::le32(b, 4) | (wide ? uint64_t(bytes::le32(b, 0x150)) << 32 : 0);
  const uint64_t desc = wide ? bytes::le16(b, 0xFE) : 32;
  std::vector<uint8_t> head(1024, 0);
  head.insert(head.end(), sb->begin(), sb->end());
  if (!tables || meta_bg || per_group == 0 || blocks <= first || desc < 32 || desc > 1024 || !arith::is_pow2(desc)) return head;
  const uint64_t groups = (blocks - first + per_group - 1) / per_group;
  const uint64_t table = arith::sat_mul(groups, desc);
  if (table > kMaxTable) return head;
  auto copy = drive.read_vec(arith::sat_add(x, bs), table);
  if (!copy || copy->size() != table) return head;
  const uint64_t at = (first + 1) * bs;
  head.resize(at, 0);
  head.insert(head.end(), copy->begin(), copy->end());
  return head;
}

}  // namespace

io::Device through_copy(const io::Device& drive, io::Device window, FsKind kind, uint64_t x, bool tables) {
  auto copy = [&](uint64_t at, uint64_t length) -> io::Device {
    auto bytes = drive->read_vec(x, length);
    if (!bytes || bytes->size() != length) return nullptr;
    return with_copy(std::move(window), at, *bytes);
  };
  switch (kind) {
    case FsKind::Ext2:
    case FsKind::Ext3:
    case FsKind::Ext4: {
      // A superblock copy, or else the volume's root folder block, from
      // which a superblock is rebuilt where no copy is left.
      auto laid = ext_copy(*drive, x, tables);
      if (!laid) laid = ext_root_head(*drive, *window, x);
      if (!laid) return nullptr;
      const uint64_t n = laid->size(), size = window->size();
      if (size < n) return nullptr;
      return std::make_shared<byfiles::SynthIo>(std::move(*laid), std::move(window), n, n, size);
    }
    case FsKind::Ufs1:
    case FsKind::Ufs2: return copy(8192, 1376);
    case FsKind::Hfs:
    case FsKind::HfsPlus: return copy(1024, 512);
    case FsKind::Iso9660: {
      // The descriptor set from the copy up to its terminator (at most 16
      // descriptors), where the disc's own set begins.
      constexpr uint64_t kMaxDescriptors = 16;
      if (x >= drive->size()) return nullptr;
      auto set = drive->read_vec(x, std::min<uint64_t>(kMaxDescriptors * 2048, drive->size() - x));
      if (!set || set->size() < 2048) return nullptr;
      uint64_t n = 0;
      while (n < set->size() / 2048 && n < kMaxDescriptors) {
        const uint8_t type = (*set)[n * 2048];
        ++n;
        if (type == 255) break;
      }
      set->resize(n * 2048);
      // A set with neither a primary nor a supplementary descriptor (only
      // its terminator survives) gets a primary rebuilt from the root
      // directory that follows it.
      bool described = false;
      for (uint64_t i = 0; i < n; ++i) described |= (*set)[i * 2048] == 1 || (*set)[i * 2048] == 2;
      if (!described) {
        auto primary = iso_root_primary(*window);
        if (!primary) return nullptr;
        set->insert(set->begin(), primary->begin(), primary->end());
      }
      return with_copy(std::move(window), 32768, *set);
    }
    case FsKind::Xfs: {
      // The whole first sector, of the size the copy gives (512 to 32,768).
      auto head = drive->read_vec(x, 512);
      if (!head || head->size() != 512) return nullptr;
      const uint64_t sector = bytes::be16(*head, 102);
      if (sector < 512 || sector > 32768 || !arith::is_pow2(sector)) return nullptr;
      return copy(0, sector);
    }
    default: return nullptr;
  }
}

std::vector<ScanRecord> volume_records(const io::Device& device, FsKind kind, uint64_t start, uint64_t size,
                                       std::optional<uint64_t> copy) {
  const uint64_t drive = device->size();
  const uint64_t end = size == 0 ? drive : std::min(drive, arith::sat_add(start, size));
  VolumeReader v{*device, start, end, copy};
  std::vector<Placed> list;
  switch (kind) {
    case FsKind::Apfs: apfs_records(v, list); break;
    case FsKind::Iso9660: iso_records(v, list); break;
    case FsKind::Xfs: xfs_records(v, list); break;
    case FsKind::Ufs1:
    case FsKind::Ufs2: ufs_records(v, list); break;
    default: break;
  }
  std::stable_sort(list.begin(), list.end(), [](const Placed& a, const Placed& b) {
    return a.code != b.code ? a.code < b.code : a.position < b.position;
  });
  std::vector<ScanRecord> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i && list[i].code == list[i - 1].code && list[i].position == list[i - 1].position) continue;
    out.push_back({list[i].code, std::move(list[i].payload)});
  }
  return out;
}

}  // namespace quorlin::scan::scnfs
