// Types the stray-metadata search keeps while it reads and groups what it
// found outside every volume, and its tree-building steps.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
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

// The carved files as the geometry vote looks them up: by exact size, and
// by nearby size among those whose end the carver did not settle.
class RawIndex {
 public:
  explicit RawIndex(const std::vector<RawFile>& raws);
  // Carved files that could be the data of a file of this size and name:
  // (file index, exact), at most 32.
  std::vector<std::pair<uint32_t, bool>> candidates(uint64_t size, std::string_view name) const;
  const RawFile& raw(uint32_t index) const { return raws_[index]; }

 private:
  bool has_extension(uint32_t type_code, std::string_view ext) const;
  std::vector<std::pair<uint64_t, uint32_t>> near_;
  const std::vector<RawFile>& raws_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> by_size_;
  std::unordered_map<uint32_t, std::vector<std::string>> extensions_;  // by type code, lower case
};

// One match of a stray item with a place on the drive.
struct Pair {
  uint64_t key = 0;            // carved file's offset, or a run's position with bit 63 set
  uint64_t data_position = 0;  // where the item's cluster lies
  uint64_t cluster = 0;        // the cluster the metadata gives for it
  uint64_t group_start = 0;    // lowest metadata position of its group
  uint32_t group = 0;
  bool exact = false;
  bool fat = false;  // clusters numbered from 2
};

inline constexpr size_t kMaxPairs = 1'000'000;

std::vector<Pair> ntfs_pairs(const std::vector<std::vector<NtRec>>& groups, const RawIndex& index);
// Components list run indices into `runs`, each ascending.
std::vector<Pair> fat_pairs(const std::vector<std::vector<size_t>>& components, const std::vector<FatDir>& runs,
                            const RawIndex& index);
// The read records and runs grouped, voted on, merged where they agree on
// one volume, and rebuilt into trees.
std::vector<StrayGroup> ntfs_groups(std::map<std::pair<uint32_t, uint64_t>, std::vector<NtRec>> mft,
                                    const RawIndex& index, const CancelFlag& cancel);
std::vector<StrayGroup> fat_groups(std::vector<FatDir> runs, const RawIndex& index, const CancelFlag& cancel);

// One geometry per group where the pairs settle it.
std::vector<std::optional<Geometry>> vote(const std::vector<Pair>& pairs, size_t groups, const CancelFlag& cancel);

}  // namespace quorlin::scan::stray
