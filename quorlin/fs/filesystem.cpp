#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs {

std::string_view kind_name(FsKind k) {
  static constexpr std::string_view kNames[] = {"FAT12", "FAT16", "FAT32", "exFAT", "NTFS",  "ReFS",
                                                "Ext2",  "Ext3",  "Ext4",  "HFS",   "HFS+",  "APFS",
                                                "UFS1",  "UFS2",  "XFS",   "Btrfs", "ISO9660", "Unknown"};
  auto i = static_cast<size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

Result<size_t> FileSystem::read_stream(const FileEntry&, std::string_view, uint64_t, std::span<uint8_t>) {
  return fail(ErrorKind::Unsupported, "named streams not supported");
}

Result<size_t> read_runs(const io::BlockIo& device, std::span<const Run> runs, uint64_t offset,
                         std::span<uint8_t> buffer) {
  uint64_t want = buffer.size();
  uint64_t done = 0, start = 0;
  for (const auto& [at, len] : runs) {
    if (done >= want) break;
    uint64_t pos = offset + done;
    if (pos >= start + len) {
      start += len;
      continue;
    }
    uint64_t in = pos - start;
    uint64_t n = std::min(len - in, want - done);
    if (auto r = device.read_at(at + in, buffer.subspan(size_t(done), size_t(n))); !r) return fail(r.error());
    done += n;
    start += len;
  }
  return size_t(done);
}

std::optional<uint64_t> run_offset(std::span<const Run> runs, uint64_t pos) {
  for (const auto& [at, len] : runs) {
    if (pos < len) return at + pos;
    pos -= len;
  }
  return std::nullopt;
}

std::vector<Run> free_runs(std::span<const uint8_t> bitmap, uint64_t count, bool msb_first, uint64_t start,
                           uint64_t unit) {
  std::vector<Run> runs;
  uint64_t n = std::min<uint64_t>(count, uint64_t(bitmap.size()) * 8);
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t byte = bitmap[static_cast<size_t>(i / 8)];
    // Whole bytes of ones are skipped in one step.
    if (byte == 0xFF && i % 8 == 0) {
      i += 7;
      continue;
    }
    unsigned bit = msb_first ? 7 - unsigned(i % 8) : unsigned(i % 8);
    if (byte >> bit & 1) continue;
    uint64_t at = start + i * unit;
    if (!runs.empty() && runs.back().first + runs.back().second == at) runs.back().second += unit;
    else runs.emplace_back(at, unit);
  }
  return runs;
}

}  // namespace quorlin::fs
