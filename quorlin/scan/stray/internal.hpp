// Types the stray-metadata search keeps while it reads and groups what it
// found outside every volume, and its tree-building steps.
#pragma once

#include <optional>
#include <vector>

#include "quorlin/fs/ntfs.hpp"
#include "quorlin/scan.hpp"

namespace quorlin::scan::stray {

struct NtRec {
  fs::ntfs::LooseRecord record;
  uint64_t position = 0;
  uint64_t number = 0;
};

struct FatDir {
  std::vector<std::tuple<fs::FileEntry, uint32_t, bool>> entries;  // entry, first cluster, contiguous
  DirSource source;
  bool root = false;
};

// For each run: the (run, entry) of the subfolder entry that points to it.
using Links = std::vector<std::optional<std::pair<size_t, size_t>>>;
Links fat_links(const std::vector<FatDir>& runs, const std::optional<Geometry>& geometry);
StrayGroup fat_tree(bool exfat, const std::optional<Geometry>& geometry, const std::vector<FatDir>& runs);
StrayGroup ntfs_tree(uint32_t record_size, const std::optional<Geometry>& geometry, std::vector<NtRec> records);

// The group's "Lost folders" entry, made when first needed.
struct Lost {
  std::optional<uint32_t> index;
  uint32_t top(std::vector<StrayEntry>& entries);
};
void break_cycles(std::vector<StrayEntry>& entries, Lost& lost);

}  // namespace quorlin::scan::stray
