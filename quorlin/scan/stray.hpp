// Metadata found outside every volume, rebuilt into folder trees: the types
// of the result, and the search's entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorlin/time.hpp"

namespace quorlin::scan::stray {

struct Geometry {
  uint64_t origin = 0;
  uint32_t cluster_size = 0;
  uint32_t agreeing = 0;
  uint32_t scored = 0;
  bool operator==(const Geometry&) const = default;
};

namespace data {
struct NoData {};
struct Resident {};
struct Runs {
  std::vector<std::pair<std::optional<uint64_t>, uint64_t>> runs;  // (first cluster, length in clusters)
};
struct FirstCluster {
  uint32_t cluster = 0;
  uint8_t contiguous = 0;
};
struct Compressed {};
struct InOtherRecord {};
}  // namespace data

// Where a stray file's data lies; the variant's index is its number.
using StrayData = std::variant<data::NoData, data::Resident, data::Runs, data::FirstCluster, data::Compressed,
                               data::InOtherRecord>;

struct StrayEntry {
  uint32_t parent = 0;  // 1-based index of the holding folder entry; 0 at the top
  std::string name;
  uint8_t flags = 0;  // bit 0 folder, bit 1 deleted, bit 2 made up
  uint64_t size = 0;
  std::optional<Time> created, modified, accessed;
  uint32_t attributes = 0;
  uint64_t disk_position = 0;
  uint64_t id = 0;
  StrayData data;
};

// A piece of a stray file's data on the drive; one without data stands for
// a sparse run.
struct LayoutExtent {
  bool has_data = false;
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const LayoutExtent&) const = default;
};

struct StrayGroup {
  uint8_t kind = 0;  // 0 NTFS, 1 FAT, 2 exFAT
  uint64_t position = 0;
  uint32_t record_size = 0;
  uint32_t count = 0;
  std::optional<Geometry> geometry;
  std::vector<StrayEntry> entries;

  // "Lost NTFS metadata at 1.00 MB" and the like.
  std::string name() const;
  // Where the entry's data lies through the group's geometry; nothing when
  // it cannot be placed on a device of this size.
  std::optional<std::vector<LayoutExtent>> layout(const StrayEntry& entry, uint64_t device_size) const;
  // The data-holding pieces of the layout as (start, length), touching ones
  // joined; empty when there is no layout.
  std::vector<std::pair<uint64_t, uint64_t>> extents(const StrayEntry& entry, uint64_t device_size) const;
  // The entry's folder path ("a/b", empty at the top) and whether a folder
  // on it is marked deleted.
  std::pair<std::string, bool> path_of(const StrayEntry& entry) const;
};

// Places outside every found volume where the pass saw MFT chunks and FAT
// or exFAT directory runs.
struct MftSource {
  uint64_t position = 0, length = 0;
  uint32_t record_size = 0;
  int64_t first_number = 0;
  auto operator<=>(const MftSource&) const = default;
};
struct DirSource {
  uint64_t position = 0, length = 0;
  uint32_t own_cluster = 0, parent_cluster = 0;
  bool exfat = false;
};
struct StraySources {
  std::vector<MftSource> mft;
  std::vector<DirSource> dirs;
};

}  // namespace quorlin::scan::stray
