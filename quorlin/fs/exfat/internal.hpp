// The opened exFAT volume; shared by the reader's sources only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "quorlin/fs/exfat/format.hpp"
#include "quorlin/fs/fat/format.hpp"

namespace quorlin::fs::exfat {

inline constexpr uint64_t kDirLimit = 33554432;  // 32 MiB of directory or bitmap

class ExFat final : public FileSystem {
 public:
  ExFat(Sb sb, io::Device io)
      : sb_(std::move(sb)), io_(std::move(io)), fat_(sb_.fat_offset + uint64_t(sb_.active_fat) * sb_.fat_length, sb_.fat_length) {}

  // Reads the root directory for the label and the allocation bitmap.
  Result<void> load_root();

  FsKind kind() const override { return FsKind::ExFat; }
  std::string label() const override { return sb_.label; }
  std::vector<props::PropGroup> props() const override { return props_; }
  FileId root() const override { return 0; }
  Result<std::vector<FileEntry>> list(FileId dir) override { return list_with(dir, true); }
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return io_; }
  uint32_t block_size() const override { return uint32_t(sb_.cluster_size()); }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::optional<std::vector<Run>> free_extents() override;

  // The chain's runs; a walk that passes `max_runs` runs stops there, one
  // run over, so that the caller sees it did not fit.
  std::vector<Run> extents(uint32_t first, uint64_t size, bool contiguous, bool directory,
                           size_t max_runs = SIZE_MAX) const;
  Result<std::vector<uint8_t>> read_all(const std::vector<Run>& runs) const;
  std::vector<Run> lost_extents(FileId id) const;
  Result<std::vector<FileEntry>> list_with(FileId dir, bool all_extents) const;

 private:
  bool in_heap(uint64_t c) const { return c >= 2 && c < uint64_t(sb_.cluster_count) + 2; }
  uint64_t position(uint64_t c) const { return sb_.heap_offset + (c - 2) * sb_.cluster_size(); }
  std::optional<uint32_t> fat_entry(uint64_t c) const;
  Result<std::vector<Run>> dir_runs(FileId dir) const;
  Result<EntrySet> set_at(FileId at) const;
  std::vector<Run> entry_runs(const FileEntry& entry) const;
  std::optional<std::vector<uint8_t>> bitmap_bytes() const;
  bool marked_used(uint64_t c) const;

  std::optional<std::pair<uint32_t, uint64_t>> bitmap_;
  Sb sb_;
  std::vector<props::PropGroup> props_;
  io::Device io_;
  fat::FatCache fat_;
  // The allocation bitmap when it lies in one run: exFAT leaves the FAT
  // entries of unfragmented files at 0, so only the bitmap tells which
  // clusters are free.
  std::unique_ptr<fat::FatCache> bitmap_cache_;
  ResolvedRuns resolved_;
};

}  // namespace quorlin::fs::exfat
