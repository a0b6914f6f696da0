// Stray metadata rebuilt into folder trees: every entry's parent names the
// folder entry holding it; folders whose own record or directory run was
// not found are made up and named by what is known of them, what cannot be
// placed goes under one "Lost folders", and loops are cut.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "quorlin/scan/stray/internal.hpp"

namespace quorlin::scan::stray {

namespace {

constexpr uint8_t kFolder = 1, kDeleted = 2, kMadeUp = 4;

StrayEntry made_up(std::string name, uint64_t id, uint32_t parent) {
  StrayEntry e;
  e.name = std::move(name);
  e.flags = kFolder | kMadeUp;
  e.attributes = 0x10;
  e.id = id;
  e.parent = parent;
  return e;
}

uint32_t count(const std::vector<StrayEntry>& e) { return uint32_t(e.size()); }

}  // namespace

uint32_t Lost::top(std::vector<StrayEntry>& entries) {
  if (!index) {
    entries.push_back(made_up("Lost folders", 0, 0));
    index = count(entries);
  }
  return *index;
}

void break_cycles(std::vector<StrayEntry>& entries, Lost& lost) {
  const uint32_t n = count(entries);
  std::vector<uint8_t> mark(n, 0);
  std::vector<uint32_t> noted;
  for (uint32_t b = 1; b <= n; ++b) {
    noted.clear();
    for (uint32_t x = b; x != 0 && x <= n;) {
      if (mark[x - 1] == 1) {
        entries[x - 1].parent = lost.top(entries);
        break;
      }
      if (mark[x - 1] == 2) break;
      mark[x - 1] = 1;
      noted.push_back(x);
      x = entries[x - 1].parent;
    }
    for (uint32_t x : noted) mark[x - 1] = 2;
  }
}

Links fat_links(const std::vector<FatDir>& runs, const std::optional<Geometry>& g) {
  std::map<uint32_t, std::vector<std::pair<size_t, size_t>>> by_cluster;
  for (size_t p = 0; p < runs.size(); ++p)
    for (size_t j = 0; j < runs[p].entries.size(); ++j) {
      const auto& [e, first, contiguous] = runs[p].entries[j];
      if (e.is_dir && first > 1) by_cluster[first].emplace_back(p, j);
    }
  Links links(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    const DirSource& s = runs[i].source;
    std::vector<std::pair<size_t, size_t>> cands;
    if (!s.exfat && s.own_cluster > 1)
      if (auto it = by_cluster.find(s.own_cluster); it != by_cluster.end())
        for (auto [p, j] : it->second)
          if (!runs[p].source.exfat && p != i && runs[p].source.own_cluster == s.parent_cluster) cands.emplace_back(p, j);
    if (cands.empty() && g && s.position >= g->origin && g->cluster_size != 0 &&
        (s.position - g->origin) % g->cluster_size == 0) {
      uint32_t k = uint32_t((s.position - g->origin) / g->cluster_size);
      if (auto it = by_cluster.find(k); it != by_cluster.end())
        for (auto [p, j] : it->second)
          if (runs[p].source.exfat == s.exfat && p != i) cands.emplace_back(p, j);
    }
    uint64_t best = UINT64_MAX;
    for (auto c : cands) {
      uint64_t a = runs[c.first].source.position, d = a > s.position ? a - s.position : s.position - a;
      if (d < best) best = d, links[i] = c;
    }
  }
  return links;
}

StrayGroup fat_tree(bool exfat, const std::optional<Geometry>& g, const std::vector<FatDir>& runs) {
  StrayGroup out;
  out.kind = exfat ? 2 : 1;
  out.geometry = g;
  out.count = uint32_t(runs.size());
  auto links = fat_links(runs, g);
  out.position = UINT64_MAX;
  std::vector<std::vector<uint32_t>> index(runs.size());
  auto& entries = out.entries;
  for (size_t i = 0; i < runs.size(); ++i) {
    out.position = std::min(out.position, runs[i].source.position);
    for (const auto& [e, first, contiguous] : runs[i].entries) {
      StrayEntry s;
      s.name = e.name;
      if (!e.is_dir && e.size > 0) s.data = data::FirstCluster{first, uint8_t(contiguous)};
      s.created = e.created, s.modified = e.modified, s.accessed = e.accessed;
      s.size = e.size;
      s.disk_position = runs[i].source.position + 32 * e.id;
      s.id = first;
      s.attributes = e.attributes;
      s.flags = (e.is_dir ? kFolder : 0) | (e.deleted ? kDeleted : 0);
      entries.push_back(std::move(s));
      index[i].push_back(count(entries));
    }
  }
  if (runs.empty()) out.position = 0;
  std::vector<uint32_t> holder(runs.size(), 0);
  std::vector<std::pair<size_t, uint32_t>> made;
  for (size_t i = 0; i < runs.size(); ++i) {
    const DirSource& s = runs[i].source;
    if (links[i]) {
      holder[i] = index[links[i]->first][links[i]->second];
    } else if ((!s.exfat && s.own_cluster == 0) || runs[i].root) {
      holder[i] = 0;
    } else {
      entries.push_back(made_up(s.own_cluster > 1 ? fmt::format("Folder (cluster {})", s.own_cluster)
                                                  : fmt::format("Folder at {}", s.position),
                                s.own_cluster, 0));
      holder[i] = count(entries);
      made.emplace_back(i, holder[i]);
    }
  }
  std::map<uint32_t, size_t> own;  // the last FAT run standing for an own cluster
  for (size_t k = 0; k < runs.size(); ++k)
    if (!runs[k].source.exfat && runs[k].source.own_cluster > 1) own[runs[k].source.own_cluster] = k;
  Lost lost;
  for (auto [i, folder] : made) {
    const DirSource& s = runs[i].source;
    uint32_t b = s.parent_cluster, parent = 0;
    bool placed = false;
    if (auto it = own.find(b); it != own.end() && it->second != i) {
      parent = holder[it->second], placed = true;
    } else if (!s.exfat) {
      for (size_t p = 0; p < runs.size() && !placed; ++p)
        for (size_t j = 0; j < runs[p].entries.size() && !placed; ++j) {
          const auto& [e, first, c] = runs[p].entries[j];
          if (e.is_dir && first >= 2 && first == b) parent = index[p][j], placed = true;
        }
    }
    if (!placed && !(b == 0 && !s.exfat && s.own_cluster > 1)) parent = lost.top(entries);
    entries[folder - 1].parent = parent;
  }
  for (size_t i = 0; i < runs.size(); ++i)
    for (uint32_t e : index[i]) entries[e - 1].parent = holder[i];
  break_cycles(entries, lost);
  return out;
}

namespace {

StrayData data_of(const fs::ntfs::LooseData& d) {
  switch (d.index()) {
    case 1: return data::Resident{};
    case 2: {
      // A run list that turns out empty says no more than no data at all.
      const auto& runs = std::get<fs::ntfs::Runs>(d).runs;
      if (runs.empty()) return data::NoData{};
      data::Runs r;
      for (const auto& run : runs) r.runs.emplace_back(run.lcn, run.length);
      return r;
    }
    case 3: return data::Compressed{};
    case 4: return data::InOtherRecord{};
    default: return data::NoData{};
  }
}

}  // namespace

StrayGroup ntfs_tree(uint32_t record_size, const std::optional<Geometry>& g, std::vector<NtRec> records) {
  std::stable_sort(records.begin(), records.end(), [](const NtRec& a, const NtRec& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.record.in_use != b.record.in_use) return a.record.in_use;
    return a.position < b.position;
  });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const NtRec& a, const NtRec& b) { return a.number == b.number; }),
                records.end());
  StrayGroup out;
  out.kind = 0;
  out.record_size = record_size;
  out.geometry = g;
  out.count = uint32_t(records.size());
  out.position = UINT64_MAX;
  auto& entries = out.entries;
  std::map<uint64_t, uint32_t> by_number;
  for (const auto& r : records) {
    out.position = std::min(out.position, r.position);
    StrayEntry e;
    e.name = r.record.name.value_or("");
    e.data = data_of(r.record.data);
    e.created = r.record.created, e.modified = r.record.modified, e.accessed = r.record.accessed;
    e.size = r.record.is_dir ? 0 : r.record.size;
    e.disk_position = r.position;
    e.id = r.number;
    e.attributes = r.record.flags;
    e.flags = (r.record.is_dir ? kFolder : 0) | (r.record.in_use ? 0 : kDeleted);
    entries.push_back(std::move(e));
    by_number[r.number] = count(entries);
  }
  if (records.empty()) out.position = 0;
  std::vector<std::pair<uint32_t, uint64_t>> waiting;
  for (uint32_t i = 0; i < records.size(); ++i) {
    uint64_t r = records[i].record.name ? (records[i].record.parent & 0xFFFFFFFFFFFFull) : 5;
    if (r == 5) continue;
    auto it = by_number.find(r);
    if (it != by_number.end() && it->second != i + 1 && (entries[it->second - 1].flags & kFolder))
      entries[i].parent = it->second;
    else
      waiting.emplace_back(i, r);
  }
  Lost lost;
  std::map<uint64_t, uint32_t> folders;
  for (auto [i, r] : waiting) {
    auto it = folders.find(r);
    if (it == folders.end()) {
      uint32_t top = lost.top(entries);
      entries.push_back(made_up(fmt::format("Folder (MFT record {})", r), r, top));
      it = folders.emplace(r, count(entries)).first;
    }
    entries[i].parent = it->second;
  }
  break_cycles(entries, lost);
  return out;
}

}  // namespace quorlin::scan::stray
