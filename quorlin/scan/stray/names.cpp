// Stray groups' display names, where their files' data lies through the
// voted geometry, and the names they give carved files found exactly where
// a stray file's data begins.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "quorlin/scan/record_scans.hpp"
#include "quorlin/util.hpp"

namespace quorlin::scan::stray {

namespace {

constexpr size_t kMaxPathDepth = 256;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Start of `cluster` on the drive with its data of `length` bytes, or
// nothing when it lies past the device or the arithmetic overflows.
std::optional<uint64_t> place(const Geometry& g, uint64_t cluster, uint64_t length, uint64_t device_size) {
  uint64_t at = 0, start = 0, end = 0;
  if (__builtin_mul_overflow(cluster, uint64_t(g.cluster_size), &at) || __builtin_add_overflow(at, g.origin, &start) ||
      __builtin_add_overflow(start, length, &end) || end > device_size)
    return std::nullopt;
  return start;
}

}  // namespace

std::string StrayGroup::name() const {
  static constexpr const char* kWords[] = {"NTFS", "FAT", "exFAT"};
  return fmt::format("Lost {} metadata at {}", kind < 3 ? kWords[kind] : "unknown", util::human_size(position));
}

std::optional<std::vector<LayoutExtent>> StrayGroup::layout(const StrayEntry& entry, uint64_t device_size) const {
  if (!geometry) return std::nullopt;
  const Geometry& g = *geometry;
  if (const auto* first = std::get_if<data::FirstCluster>(&entry.data)) {
    // Taken as contiguous from the first cluster: without the table there
    // is no chain to follow.
    if (first->cluster < 2) return std::nullopt;
    auto start = place(g, first->cluster, entry.size, device_size);
    if (!start) return std::nullopt;
    return std::vector<LayoutExtent>{{true, *start, entry.size}};
  }
  const auto* runs = std::get_if<data::Runs>(&entry.data);
  if (!runs) return std::nullopt;
  std::vector<LayoutExtent> out;
  uint64_t rest = entry.size;
  for (const auto& [cluster, clusters] : runs->runs) {
    if (rest == 0) break;
    const uint64_t length = std::min(rest, saturating_mul(clusters, g.cluster_size));
    if (!cluster) {
      out.push_back({false, 0, length});
    } else {
      auto start = place(g, *cluster, length, device_size);
      if (!start) return std::nullopt;
      out.push_back({true, *start, length});
    }
    rest -= length;
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> StrayGroup::extents(const StrayEntry& entry, uint64_t device_size) const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  auto l = layout(entry, device_size);
  if (!l) return out;
  for (const auto& e : *l) {
    if (!e.has_data) continue;
    if (!out.empty() && out.back().first + out.back().second == e.start)
      out.back().second += e.length;
    else
      out.emplace_back(e.start, e.length);
  }
  return out;
}

std::pair<std::string, bool> StrayGroup::path_of(const StrayEntry& entry) const {
  std::vector<const std::string*> names;
  bool deleted = false;
  for (uint32_t p = entry.parent; p != 0 && p <= entries.size() && names.size() < kMaxPathDepth;) {
    const StrayEntry& folder = entries[p - 1];
    names.push_back(&folder.name);
    deleted = deleted || (folder.flags & 2);
    p = folder.parent;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += **it;
  }
  return {path, deleted};
}

std::vector<std::pair<uint64_t, RawOrigin>> stray_raw_names(const std::vector<StrayGroup>& groups,
                                                            const std::vector<RawFile>& raw_files,
                                                            uint64_t device_size) {
  std::unordered_map<uint64_t, uint64_t> unnamed;  // offset -> size; the later file of one offset stands
  for (const auto& f : raw_files)
    if (!f.origin) unnamed[f.offset] = f.size;
  struct Choice {
    RawOrigin origin;
    bool live = false, size_match = false;
  };
  std::map<uint64_t, Choice> chosen;
  for (const auto& g : groups) {
    if (!g.geometry || unnamed.empty()) continue;
    const std::string name = g.name();
    const uint64_t volume_size = g.geometry->origin > device_size ? 0 : device_size - g.geometry->origin;
    for (const auto& e : g.entries) {
      if ((e.flags & 1) || e.size == 0) continue;
      auto ext = g.extents(e, device_size);
      if (ext.empty()) continue;
      auto raw = unnamed.find(ext.front().first);
      if (raw == unnamed.end()) continue;
      auto [path, folder_deleted] = g.path_of(e);
      const bool live = !folder_deleted && !(e.flags & 2);
      const bool size_match = raw->second == e.size;
      auto it = chosen.find(raw->first);
      if (it != chosen.end()) {
        const Choice& old = it->second;
        const bool replaces = (live && !old.live) || (live == old.live && size_match && !old.size_match);
        if (!replaces) continue;
      }
      chosen[raw->first] = {{name, std::move(path), e.name, g.geometry->origin, volume_size, uint8_t(live ? 0 : 1)},
                            live,
                            size_match};
    }
  }
  std::vector<std::pair<uint64_t, RawOrigin>> out;
  out.reserve(chosen.size());
  for (auto& [offset, c] : chosen) out.emplace_back(offset, std::move(c.origin));
  return out;
}

}  // namespace quorlin::scan::stray
