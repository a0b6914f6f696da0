// Fuzz harness: stray metadata from hostile bytes. The input is a device
// size (8 bytes), a count of carved files (1 byte) with 12 bytes each
// (offset in sectors u32, size u32, flag, type selector, 2 unused), then
// pieces, each a header (position in sectors u32, own cluster u32, parent
// cluster u32, kind byte: 0 FAT, 1 exFAT, 2 MFT record, record number
// u32; length u16) and its bytes. The pieces are parsed as directory runs
// or file records, grouped, voted on, rebuilt into trees, laid out through
// the voted geometry and used to name the carved files; the trees must
// hold no loop and no dangling parent, and every extent must lie on the
// device.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/exfat.hpp"
#include "quorlin/fs/fat.hpp"
#include "quorlin/scan/record_scans.hpp"
#include "quorlin/scan/stray/internal.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin::scan;
  using namespace quorlin::scan::stray;
  namespace bytes = quorlin::bytes;
  static constexpr uint32_t kTypes[] = {0x004A5047, 0x00504E47, 0x00504446, 0x005A4950};  // JPG PNG PDF ZIP
  std::span<const uint8_t> in(data, size);
  if (size < 9) return 0;
  const uint64_t device = bytes::le64(in, 0) & ((uint64_t(1) << 44) - 1);
  size_t o = 9;
  std::vector<RawFile> raws;
  for (size_t k = 0; k < in[8] && o + 12 <= size; ++k, o += 12) {
    RawFile f;
    f.offset = uint64_t(bytes::le32(in, o)) * 512;
    f.size = bytes::le32(in, o + 4);
    f.flag = in[o + 8];
    f.type_code = kTypes[in[o + 9] % 4];
    raws.push_back(f);
  }
  std::vector<FatDir> runs;
  std::map<std::pair<uint32_t, uint64_t>, std::vector<NtRec>> mft;
  while (o + 19 <= size) {
    const uint64_t position = uint64_t(bytes::le32(in, o)) * 512;
    const uint32_t own = bytes::le32(in, o + 4), parent = bytes::le32(in, o + 8), number = bytes::le32(in, o + 13);
    const uint8_t kind = in[o + 12] % 3;
    size_t len = std::min<size_t>(bytes::le16(in, o + 17), size - o - 19);
    std::vector<uint8_t> piece(data + o + 19, data + o + 19 + len);
    o += 19 + len;
    if (kind == 2) {
      piece.resize(1024);
      auto rec = quorlin::fs::ntfs::loose_record(piece);
      if (!rec) continue;
      const uint64_t n = rec->number ? *rec->number : number;
      const uint64_t origin = n * 1024 > position ? position : position - n * 1024;
      mft[{1024, origin}].push_back({std::move(*rec), position, n});
      continue;
    }
    FatDir d;
    d.source = {position, len, own, parent, kind == 1};
    if (kind == 1) {
      auto l = quorlin::fs::exfat::loose_dir(piece);
      d.entries = std::move(l.entries);
      d.root = l.has_bitmap;
    } else {
      for (auto& [e, first] : quorlin::fs::fat::loose_dir(piece).entries) d.entries.emplace_back(std::move(e), first, false);
    }
    if (!d.entries.empty()) runs.push_back(std::move(d));
  }
  RawIndex index(raws);
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto groups = ntfs_groups(std::move(mft), index, go);
  for (auto& g : fat_groups(std::move(runs), index, go)) groups.push_back(std::move(g));
  for (const auto& g : groups) {
    const size_t n = g.entries.size();
    for (const auto& e : g.entries) {
      // Every chain of parents ends at the top within n steps.
      uint32_t p = e.parent;
      for (size_t steps = 0; p != 0; ++steps) {
        if (p > n || steps > n) return 1;
        p = g.entries[p - 1].parent;
      }
      for (auto [at, length] : g.extents(e, device))
        if (at > device || length > device - at) return 1;
      (void)g.path_of(e);
    }
    (void)g.name();
  }
  for (const auto& [offset, origin] : stray_raw_names(groups, raws, device))
    if (std::none_of(raws.begin(), raws.end(), [&](const RawFile& f) { return f.offset == offset; })) return 1;
  return 0;
}
