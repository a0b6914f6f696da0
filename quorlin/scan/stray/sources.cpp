// Metadata found outside every volume: the places the pass saw MFT chunks
// and directory runs that no found volume holds are read again, parsed,
// grouped by the lost volume they belong to and rebuilt into folder trees.
#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/fs/exfat.hpp"
#include "quorlin/fs/fat.hpp"
#include "quorlin/scan/record_scans.hpp"
#include "quorlin/scan/stray/internal.hpp"

namespace quorlin::scan::stray {

namespace {

constexpr uint64_t kMaxDirRun = 4'194'304;
constexpr uint64_t kMaxEntries = 500'000;
constexpr uint64_t kPiece = 1'048'576;

bool inside(const std::vector<FoundPartition>& volumes, uint64_t pos, bool fat) {
  return std::any_of(volumes.begin(), volumes.end(), [&](const FoundPartition& v) {
    auto k = v.recognized.kind;
    bool family = fat ? (k == FsKind::Fat12 || k == FsKind::Fat16 || k == FsKind::Fat32 || k == FsKind::ExFat)
                      : k == FsKind::Ntfs;
    return family && v.start <= pos && pos - v.start < v.size;
  });
}

// No replacement character and no control character (C0, DEL, C1).
bool clean(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = uint8_t(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < name.size() && uint8_t(name[i + 1]) >= 0x80 && uint8_t(name[i + 1]) <= 0x9F) return false;
    if (c == 0xEF && i + 2 < name.size() && uint8_t(name[i + 1]) == 0xBF && uint8_t(name[i + 2]) == 0xBD) return false;
  }
  return true;
}

struct Reading {
  CancelIo& io;
  const CancelFlag& cancel;
  const EventSink& progress;
  uint64_t done = 0, total = 0, kept = 0;
  bool capped = false;
};

void read_mft(Reading& rd, const std::vector<MftSource>& sources,
              std::map<std::pair<uint32_t, uint64_t>, std::vector<NtRec>>& groups) {
  for (const auto& s : sources) {
    if (s.length == 0) continue;
    const uint64_t rs = s.record_size;
    const uint64_t step = kPiece - kPiece % rs;
    for (uint64_t off = 0; off < s.length;) {
      if (rd.cancel->load()) return;
      uint64_t len = std::min(s.length - off, step);
      auto buf = rd.io.read_vec(s.position + off, len);
      if (buf) {
        for (uint64_t o = 0; o + rs <= buf->size(); o += rs) {
          std::span<uint8_t> slice(buf->data() + o, rs);
          auto rec = fs::ntfs::loose_record(slice);
          if (!rec) continue;
          uint64_t pos = s.position + off + o;
          uint64_t number = rec->number ? *rec->number : (off + o) / rs + uint64_t(std::max<int64_t>(0, s.first_number));
          if (number < 16 || rec->base != 0 || !rec->name) continue;
          if (rd.kept == kMaxEntries) {
            rd.capped = true;
            return;
          }
          uint64_t back = 0;
          uint64_t origin = __builtin_mul_overflow(number, rs, &back) || back > pos ? pos : pos - back;
          groups[{s.record_size, origin}].push_back({std::move(*rec), pos, number});
          ++rd.kept;
        }
      }
      rd.done += len / rs;
      if (buf) rd.progress(event::SubProgress{rd.done, rd.total});
      off += len;
    }
  }
}

std::vector<FatDir> read_dirs(Reading& rd, const std::vector<DirSource>& sources) {
  std::vector<FatDir> runs;
  for (const auto& s : sources) {
    if (rd.cancel->load() || rd.capped) break;
    auto buf = rd.io.read_vec(s.position, s.length);
    ++rd.done;
    if (!buf) continue;
    FatDir d;
    d.source = s;
    if (s.exfat) {
      auto l = fs::exfat::loose_dir(*buf);
      d.entries = std::move(l.entries);
      d.root = l.has_bitmap;
    } else {
      for (auto& [e, first] : fs::fat::loose_dir(*buf).entries) d.entries.emplace_back(std::move(e), first, false);
    }
    if (d.entries.empty() ||
        std::none_of(d.entries.begin(), d.entries.end(), [](const auto& t) { return clean(std::get<0>(t).name); }))
      continue;
    if (rd.kept + d.entries.size() > kMaxEntries) {
      rd.capped = true;
      break;
    }
    rd.kept += d.entries.size();
    runs.push_back(std::move(d));
    rd.progress(event::SubProgress{rd.done, rd.total});
  }
  return runs;
}

size_t find_set(std::vector<size_t>& up, size_t x) {
  while (up[x] != x) {
    up[x] = up[up[x]];
    x = up[x];
  }
  return x;
}

void merge_into(Geometry& kept, const Geometry& other) {
  kept.agreeing = std::max(kept.agreeing, other.agreeing);
  kept.scored = std::max(kept.scored, other.scored);
}

}  // namespace

// The NTFS groups in key order, voted on together; groups whose records
// agree on one volume (record size, origin, cluster size) become one.
std::vector<StrayGroup> ntfs_groups(std::map<std::pair<uint32_t, uint64_t>, std::vector<NtRec>> mft,
                                    const RawIndex& index, const CancelFlag& cancel) {
  std::vector<uint32_t> sizes;
  std::vector<std::vector<NtRec>> groups;
  for (auto& [key, recs] : mft) {
    sizes.push_back(key.first);
    groups.push_back(std::move(recs));
  }
  auto geometry = vote(ntfs_pairs(groups, index), groups.size(), cancel);
  std::vector<size_t> kept;
  std::map<std::tuple<uint32_t, uint64_t, uint32_t>, size_t> by_volume;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (geometry[g]) {
      auto [it, fresh] = by_volume.try_emplace({sizes[g], geometry[g]->origin, geometry[g]->cluster_size}, g);
      if (!fresh) {
        auto& into = groups[it->second];
        into.insert(into.end(), std::make_move_iterator(groups[g].begin()), std::make_move_iterator(groups[g].end()));
        merge_into(*geometry[it->second], *geometry[g]);
        continue;
      }
    }
    kept.push_back(g);
  }
  std::vector<StrayGroup> out;
  for (size_t k : kept) out.push_back(ntfs_tree(sizes[k], geometry[k], std::move(groups[k])));
  return out;
}

// The FAT and exFAT runs joined into components by their subfolder links,
// voted on together; components that agree on one volume become one.
std::vector<StrayGroup> fat_groups(std::vector<FatDir> runs, const RawIndex& index, const CancelFlag& cancel) {
  std::vector<StrayGroup> out;
  if (runs.empty()) return out;
  auto links = fat_links(runs, std::nullopt);
  std::vector<size_t> up(runs.size());
  std::iota(up.begin(), up.end(), size_t(0));
  for (size_t i = 0; i < runs.size(); ++i)
    if (links[i]) up[find_set(up, i)] = find_set(up, links[i]->first);
  std::map<size_t, std::vector<size_t>> by_rep;
  for (size_t i = 0; i < runs.size(); ++i) by_rep[find_set(up, i)].push_back(i);
  std::vector<std::vector<size_t>> comps;
  for (auto& [rep, members] : by_rep) comps.push_back(std::move(members));
  auto geometry = vote(fat_pairs(comps, runs, index), comps.size(), cancel);
  std::vector<size_t> kept;
  std::map<std::tuple<bool, uint64_t, uint32_t>, size_t> by_volume;
  for (size_t c = 0; c < comps.size(); ++c) {
    if (geometry[c]) {
      const bool exfat = runs[comps[c].front()].source.exfat;
      auto [it, fresh] = by_volume.try_emplace({exfat, geometry[c]->origin, geometry[c]->cluster_size}, c);
      if (!fresh) {
        comps[it->second].insert(comps[it->second].end(), comps[c].begin(), comps[c].end());
        merge_into(*geometry[it->second], *geometry[c]);
        continue;
      }
    }
    kept.push_back(c);
  }
  for (size_t k : kept) {
    const bool exfat = runs[comps[k].front()].source.exfat;
    std::vector<FatDir> part;
    for (size_t i : comps[k]) part.push_back(std::move(runs[i]));
    std::stable_sort(part.begin(), part.end(),
                     [](const FatDir& a, const FatDir& b) { return a.source.position < b.source.position; });
    out.push_back(fat_tree(exfat, geometry[k], part));
  }
  return out;
}


StraySources stray_sources(const std::vector<ScanRecord>& records, const std::vector<FoundPartition>& volumes) {
  StraySources out;
  for (const auto& r : records) {
    if (r.payload.size() < 52) continue;
    Bytes p(r.payload);
    if (r.code == 0x102) {
      uint64_t pos = bytes::le64(p, 12);
      uint32_t len = bytes::le32(p, 24);
      if (len < 512 || bytes::le32s(p, 40) <= 0 || inside(volumes, pos, true)) continue;
      out.dirs.push_back({pos, std::min<uint64_t>(len, kMaxDirRun), bytes::le32(p, 28), bytes::le32(p, 32),
                          bytes::le32(p, 20) == 64});
    } else if (r.code == 0x202) {
      uint32_t rs = bytes::le32(p, 32), len = bytes::le32(p, 24);
      uint64_t pos = bytes::le64(p, 16);
      if (rs < 512 || rs > 65536 || !arith::is_pow2(rs) || len < rs || inside(volumes, pos, false)) continue;
      out.mft.push_back({pos, len, rs, bytes::le64s(p, 36)});
    }
  }
  std::sort(out.mft.begin(), out.mft.end());
  out.mft.erase(std::unique(out.mft.begin(), out.mft.end()), out.mft.end());
  std::stable_sort(out.dirs.begin(), out.dirs.end(),
                   [](const DirSource& a, const DirSource& b) { return a.position < b.position; });
  out.dirs.erase(std::unique(out.dirs.begin(), out.dirs.end(),
                             [](const DirSource& a, const DirSource& b) { return a.position == b.position; }),
                 out.dirs.end());
  return out;
}

std::vector<StrayGroup> stray_metadata(const io::Device& device, const StraySources& sources,
                                       const std::vector<RawFile>& raw_files, const CancelFlag& cancel,
                                       const EventSink& progress) {
  if (sources.mft.empty() && sources.dirs.empty()) return {};
  CancelIo io(device, cancel);
  progress(event::Phase{"Reading metadata found outside the volumes"});
  Reading rd{io, cancel, progress};
  for (const auto& s : sources.mft) rd.total += s.length / s.record_size;
  rd.total += sources.dirs.size();
  std::map<std::pair<uint32_t, uint64_t>, std::vector<NtRec>> mft;
  read_mft(rd, sources.mft, mft);
  std::vector<FatDir> runs;
  if (!rd.capped) runs = read_dirs(rd, sources.dirs);
  if (rd.capped)
    progress(event::Warning{"Metadata outside the volumes: only the first 500000 files were kept"});
  progress(event::Phase{"Matching lost metadata with files found by their signature"});
  RawIndex index(raw_files);
  std::vector<StrayGroup> out = ntfs_groups(std::move(mft), index, cancel);
  for (auto& g : fat_groups(std::move(runs), index, cancel)) out.push_back(std::move(g));
  std::erase_if(out, [](const StrayGroup& g) { return g.entries.empty(); });
  std::stable_sort(out.begin(), out.end(), [](const StrayGroup& a, const StrayGroup& b) { return a.position < b.position; });
  if (auto text = io.take_lost()) progress(event::DriveLost{std::move(*text)});
  return out;
}

}  // namespace quorlin::scan::stray
