// The NTFS reader's face: recognition, opening, and the reading of one
// stray FILE record for the rebuild of lost folder trees. The on-disk
// structures (boot sector, FILE records, attributes, runlists, indexes) are
// in quorlin/fs/ntfs/format.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::ntfs {

// A run of clusters in file order; no start cluster means a sparse hole.
struct ClusterRun {
  std::optional<uint64_t> lcn;
  uint64_t length = 0;
  bool operator==(const ClusterRun&) const = default;
};
using RunList = std::vector<ClusterRun>;

// Where the unnamed data of a stray record lies.
struct NoData {
  bool operator==(const NoData&) const = default;
};
struct Resident {
  std::vector<uint8_t> bytes;
  bool operator==(const Resident&) const = default;
};
struct Runs {
  RunList runs;
  bool operator==(const Runs&) const = default;
};
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
struct Elsewhere {
  bool operator==(const Elsewhere&) const = default;
};
// The alternative's index is the stored tag: 0 none, 1 resident, 2 runs,
// 3 compressed or encrypted, 4 begins in another record.
using LooseData = std::variant<NoData, Resident, Runs, Unreadable, Elsewhere>;

// What one FILE record found outside any volume tells by itself.
struct LooseRecord {
  std::optional<uint32_t> number;
  LooseData data;
  std::optional<std::string> name;
  uint64_t parent = 0;
  std::optional<Time> created;
  std::optional<Time> modified;
  std::optional<Time> accessed;
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
  bool in_use = false;
  bool is_dir = false;
};

// Parses one stray FILE record; the fixups are applied to `record` in place.
std::optional<LooseRecord> loose_record(std::span<uint8_t> record);

// Whether the device holds an NTFS volume; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::ntfs
