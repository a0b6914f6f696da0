// Lost FAT12 and FAT16 volumes that no folders vote for. A volume whose
// files take few clusters and lie in one folder leaves a single folder that
// names its own cluster, and one folder makes no candidate; but the two
// copies of its table still stand a table length apart, each a first
// sector of chains and zeros, with its root folder right after them. The
// chains give every file's cluster count and the folders give every file's
// size, which together tell the cluster size; a folder that names its own
// cluster then places cluster 2, and the table's length the last cluster.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/checkers/ckfat.hpp"
#include "quorlin/fs/fat/format.hpp"
#include "quorlin/scan/lost.hpp"
#include "quorlin/scan/lost/internal.hpp"
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::byfiles {

namespace {

namespace ckfat = ftscan::ckfat;

// Table copies looked at per scan and folders read for each (their first
// 64 KiB, 2,048 entries); the longest FAT12/16 table and root folder (the
// root's length is a 16-bit count of 32-byte entries).
constexpr size_t kMaxPairs = 64;
constexpr size_t kMaxAnchors = 16;
constexpr uint64_t kDirRead = 65536;
constexpr uint64_t kMaxTable = 131072;
constexpr uint64_t kMaxRoot = 65535 * 32;

struct Entry {
  uint32_t cluster = 0, size = 0;
  bool folder = false;
};

// The live entries of a folder image and the bytes up to its last one;
// nothing when a live entry is not a plausible one.
std::optional<std::vector<Entry>> entries_of(std::span<const uint8_t> dir, uint32_t max_cluster, uint64_t& used) {
  std::vector<Entry> out;
  bool plausible = true;
  used = 0;
  fs::fat::parse_dir(
      dir, max_cluster,
      [&](const fs::fat::DirSlot& s) {
        if (s.deleted) return;
        plausible = plausible && fs::fat::plausible_entry(s.bytes, max_cluster);
        out.push_back({bytes::le16(s.bytes, 26), bytes::le32(s.bytes, 28), (s.bytes[11] & 0x10) != 0});
        used = (s.index + 1) * 32;
      },
      nullptr);
  if (!plausible) return std::nullopt;
  return out;
}

// The cluster sizes at which every file of known size takes as many
// clusters as its chain holds; none when no file tells (files of a cluster
// or less each fit every size from theirs up).
std::vector<uint32_t> cluster_sizes_of(const std::vector<Entry>& files, const ckfat::FirstSector& t) {
  std::vector<uint32_t> out;
  bool told = false;
  for (uint32_t c = 512; c <= 65536; c *= 2) {
    bool fits = true;
    for (const Entry& e : files) {
      if (e.folder || e.size == 0 || e.cluster < 2 || e.cluster >= t.entries || t.chain[e.cluster] == 0) continue;
      told = true;
      fits = fits && (uint64_t(e.size) + c - 1) / c == t.chain[e.cluster];
    }
    if (!told) return {};
    if (fits) out.push_back(c);
  }
  return out;
}

// A folder's first entry, which names the folder itself.
bool names_itself(std::span<const uint8_t> entry) {
  static constexpr std::string_view kDot = ".          ";
  return std::equal(kDot.begin(), kDot.end(), entry.begin()) && (entry[11] & 0x10) != 0;
}

bool read(const io::BlockIo& drive, uint64_t at, std::vector<uint8_t>& buf, uint64_t length) {
  if (at >= drive.size()) return false;
  buf.assign(size_t(std::min(length, drive.size() - at)), 0);
  return bool(drive.read_at(at, buf));
}

bool inside(const std::vector<FoundPartition>& volumes, uint64_t at) {
  return std::any_of(volumes.begin(), volumes.end(),
                     [&](const FoundPartition& v) { return at >= v.start && at - v.start < v.size; });
}

// Reads the root folder that starts at `at` into `image`: every sector up to
// the first that is not one of folder entries (free, deleted or plausible
// live ones) or that begins a folder of its own, which is where the data
// begins, read 64 KiB at a time up to the longest root.
void read_root(const io::BlockIo& drive, uint64_t at, uint32_t max_cluster, std::vector<uint8_t>& image) {
  image.clear();
  std::vector<uint8_t> buf;
  while (image.size() < kMaxRoot && read(drive, at + image.size(), buf, std::min(kDirRead, kMaxRoot - image.size()))) {
    for (size_t s = 0; s + 512 <= buf.size(); s += 512) {
      const std::span<const uint8_t> sector(buf.data() + s, 512);
      if (names_itself(sector)) return;
      for (size_t e = 0; e < 512; e += 32) {
        const auto entry = sector.subspan(e, 32);
        if (std::all_of(entry.begin(), entry.end(), [](uint8_t b) { return b == 0; })) continue;
        if (!fs::fat::plausible_entry(entry, max_cluster)) return;
      }
      image.insert(image.end(), sector.begin(), sector.end());
    }
    if (buf.size() < kDirRead) return;
  }
}

// The FAT12 or FAT16 volume with cluster size `c` whose table copies begin
// at `first` and `first + length` and whose cluster 2 lies at `cluster2`,
// its root folder right after the copies.
FatPart fat_part(const io::BlockIo& drive, uint64_t first, uint64_t length, uint32_t width, uint32_t c,
                 uint64_t cluster2) {
  FatPart p;
  p.origin = int64_t(first);
  p.extent = int64_t(drive.size() - first);
  p.fat_size = int64_t(length);
  p.fats = 2;
  p.data_offset = int64_t(cluster2 - first) - 2 * int64_t(c);
  p.root = int64_t(2 * length);
  p.root_len = uint32_t(cluster2 - first - 2 * length);
  p.cluster_size = c;
  p.width = width;
  p.family = width == 12 ? Family::Fat12 : Family::Fat16;
  // The table's length bounds the clusters; the zeros after its last used
  // entry do not tell where they end.
  p.size = std::min(p.data_offset + (table_clusters(int64_t(length), width) + 2) * int64_t(c), p.extent);
  p.dirs.push_back(first + 2 * length);
  return p;
}

// Files checked at each cluster size when only the root folder tells it.
constexpr size_t kMaxChecked = 64;

// The volume whose files all lie in its root folder, so that no folder
// names its own cluster. The root's files must name exactly the chains
// the table holds, cluster 2 among them, each once; the data then begins
// where the root does not go on. The cluster size is one at which every
// file's chain holds as many clusters as its size needs, and, where
// several fit, the one at which most files start where a carved file does
// and then where a sector of data does; a tie places nothing.
std::optional<FatPart> from_root(const io::BlockIo& drive, const std::vector<uint64_t>& carved, uint64_t first,
                                 uint64_t length, const ckfat::FirstSector& table, const std::vector<Entry>& files,
                                 uint64_t root_len) {
  std::set<uint32_t> named;
  for (const Entry& e : files) {
    if (e.folder || (e.cluster == 0) != (e.size == 0)) return {};
    if (e.cluster == 0) continue;
    if (e.cluster >= table.entries || table.chain[e.cluster] == 0 || !named.insert(e.cluster).second) return {};
  }
  uint32_t chains = 0;
  for (uint32_t i = 2; i < table.entries; ++i) chains += table.chain[i] != 0;
  if (named.size() < 2 || named.size() != chains || !named.count(2) || root_len == 0) return {};
  const uint64_t data = first + 2 * length + root_len;
  std::optional<uint32_t> best;
  std::pair<size_t, size_t> best_score{0, 0};
  bool tie = false;
  std::vector<uint8_t> sector;
  for (uint32_t c : cluster_sizes_of(files, table)) {
    size_t checked = 0, at_carved = 0, with_data = 0;
    for (const Entry& e : files) {
      if (e.cluster == 0 || checked == kMaxChecked) continue;
      ++checked;
      const uint64_t at = data + uint64_t(e.cluster - 2) * c;
      at_carved += std::binary_search(carved.begin(), carved.end(), at);
      if (read(drive, at, sector, 512) && std::any_of(sector.begin(), sector.end(), [](uint8_t b) { return b != 0; }))
        ++with_data;
    }
    if (2 * with_data <= checked) continue;
    const std::pair<size_t, size_t> score{at_carved, with_data};
    if (best && score == best_score) tie = true;
    if (!best || score > best_score) {
      best = c;
      best_score = score;
      tie = false;
    }
  }
  if (!best || tie) return {};
  FatPart p = fat_part(drive, first, length, table.width, *best, data);
  p.votes = p.support = uint32_t(named.size());
  return p;
}

// The volume whose table copies begin at `first` and `first + length`, the
// table read as `table`.
std::optional<FatPart> from_tables(const io::BlockIo& drive, const std::vector<Dir>& dirs,
                                   const std::vector<uint64_t>& carved, uint64_t first, uint64_t length,
                                   const ckfat::FirstSector& table, bool strict) {
  const uint64_t root = first + 2 * length;
  std::vector<uint8_t> image, buf;
  read_root(drive, root, table.entries, image);
  uint64_t root_used = 0;
  auto files = entries_of(image, table.entries, root_used);
  if (!files || files->empty()) return {};
  const std::vector<Entry> in_root = *files;
  // Folders that name their own cluster, on a chain of the table, past the
  // root; their files tell the cluster size too.
  const uint64_t beyond = root + kMaxRoot + uint64_t(table.entries) * 65536;
  std::vector<const Dir*> anchors;
  for (size_t i = first_dir_at_or_after(dirs, int64_t(root) + 1); i < dirs.size(); ++i) {
    const Dir& d = dirs[i];
    if (uint64_t(d.position) >= beyond || anchors.size() >= kMaxAnchors) break;
    if (d.exfat() || d.cluster < 2 || d.cluster >= table.entries || table.chain[d.cluster] == 0) continue;
    uint64_t used = 0;
    if (!read(drive, uint64_t(d.position), buf, std::min<uint64_t>(std::max<uint32_t>(d.unit, 512), kDirRead))) continue;
    auto more = entries_of(buf, table.entries, used);
    if (!more) continue;
    anchors.push_back(&d);
    files->insert(files->end(), more->begin(), more->end());
  }
  // A sector that reads at both widths is read at the one where every
  // file and folder found names the start of a chain.
  if (strict && std::any_of(files->begin(), files->end(), [&](const Entry& e) {
        return e.cluster >= 2 && (e.cluster >= table.entries || table.chain[e.cluster] == 0);
      }))
    return {};
  const auto sizes = cluster_sizes_of(*files, table);
  if (sizes.empty() || anchors.empty()) return from_root(drive, carved, first, length, table, in_root, image.size());
  auto c = std::optional<uint32_t>(sizes.front());
  if (sizes.size() > 1) {
    // Where every file fits one cluster, the size is the one at which most
    // folders past cluster 2 lie where their own cluster puts them from the
    // data's start, where the root stops reading as folder entries.
    const uint64_t data = root + image.size();
    size_t most = 0;
    bool tie = false;
    for (uint32_t size : sizes) {
      const size_t n = size_t(std::count_if(anchors.begin(), anchors.end(), [&](const Dir* d) {
        return d->cluster > 2 && uint64_t(d->position) == data + uint64_t(d->cluster - 2) * size;
      }));
      if (n == most) tie = true;
      if (n > most) {
        most = n;
        c = size;
        tie = false;
      }
    }
    if (most == 0 || tie) return {};
  }
  // Where each anchor puts cluster 2; the place most of them agree on.
  std::map<uint64_t, std::vector<uint64_t>> by_start;
  for (const Dir* d : anchors) {
    const uint64_t before = uint64_t(d->cluster - 2) * *c;
    if (uint64_t(d->position) > root + before) by_start[uint64_t(d->position) - before].push_back(uint64_t(d->position));
  }
  auto best = std::max_element(by_start.begin(), by_start.end(),
                               [](const auto& x, const auto& y) { return x.second.size() < y.second.size(); });
  if (best == by_start.end()) return {};
  const uint64_t cluster2 = best->first, root_len = cluster2 - root;
  if (root_len % 512 != 0 || root_len > kMaxRoot || root_len < root_used) return {};
  FatPart p = fat_part(drive, first, length, table.width, *c, cluster2);
  p.votes = p.support = uint32_t(best->second.size());
  p.dirs.insert(p.dirs.end(), best->second.begin(), best->second.end());
  return p;
}

// The volume whose table copies begin at `first` and `first + length`, at
// each width their first sector reads at.
std::optional<FatPart> from_pair(const io::BlockIo& drive, const std::vector<Dir>& dirs,
                                 const std::vector<uint64_t>& carved, uint64_t first, uint64_t length) {
  std::vector<uint8_t> a, b;
  if (!read(drive, first, a, 512) || !read(drive, first + length, b, 512) || a.size() < 512 || a != b) return {};
  const auto readings = ckfat::first_table_readings(a);
  for (const auto& table : readings)
    if (auto p = from_tables(drive, dirs, carved, first, length, table, readings.size() > 1)) return p;
  return {};
}

bool fat_kind(FsKind k) { return k == FsKind::Fat12 || k == FsKind::Fat16 || k == FsKind::Fat32; }

// Adds the volume made from table copies. Its folders may have placed it
// already, at its root folder short of its tables (a table that describes
// more clusters than the drive holds past the root is not matched to it):
// that volume of the same cluster size, starting between the first table
// and cluster 2, gives way to this one, which takes its evidence.
// `v` stands for the volume `old`, and takes its evidence.
void take_over(FoundPartition& old, FoundPartition v) {
  const std::set<Evidence> own(v.evidence.begin(), v.evidence.end());
  for (const auto& e : old.evidence)
    if (!own.count(e)) v.evidence.push_back(e);
  v.evidence_count = std::max(v.evidence_count, old.evidence_count);
  old = std::move(v);
}

void place(std::vector<FoundPartition>& found, FoundPartition v, uint64_t cluster2) {
  auto same = [&](const FoundPartition& f) {
    return fat_kind(f.recognized.kind) && f.recognized.block_size == v.recognized.block_size && f.start >= v.start &&
           f.start <= cluster2 && f.rcg_counts().first == 0;
  };
  auto it = std::find_if(found.begin(), found.end(), same);
  if (it == found.end()) found.push_back(std::move(v));
  else take_over(*it, std::move(v));
}

// The volume found before whose first table lies at `at`, when the first
// sector there reads at both widths: the table matching gave that volume
// the copies at the width they were recorded at, which only the copies'
// own reading, with the folders, tells.
std::optional<size_t> held_copies(const io::BlockIo& drive, const std::vector<FoundPartition>& found, uint64_t at) {
  for (size_t i = 0; i < found.size(); ++i) {
    const FoundPartition& f = found[i];
    if (at < f.start || at - f.start >= f.size) continue;
    auto table = prop_number(f.recognized.props, "First FAT Offset");
    std::vector<uint8_t> sector;
    if (!fat_kind(f.recognized.kind) || f.rcg_counts().first != 0 || !table || f.start + *table != at ||
        !read(drive, at, sector, 512) || ckfat::first_table_readings(sector).size() < 2)
      return std::nullopt;
    return i;
  }
  return std::nullopt;
}

}  // namespace

void volumes_from_tables(const io::BlockIo& drive, const std::vector<ScanRecord>& records,
                         const std::vector<FoundPartition>& known, const std::vector<uint64_t>& carved,
                         std::vector<FoundPartition>& found) {
  struct First {
    uint64_t position;
    uint32_t width;
  };
  std::vector<First> firsts;
  std::vector<Dir> dirs;
  for (const auto& r : records) {
    if (r.code == 0x102) {
      if (auto d = parse_dir(r.payload)) dirs.push_back(std::move(*d));
      continue;
    }
    if (r.code != 0x103 || r.payload.size() < 32) continue;
    Bytes p(r.payload);
    const uint32_t width = bytes::le32(p, 12);
    if (bytes::le32(p, 8) == 512 && bytes::le32(p, 16) == 0 && bytes::le32(p, 24) == 1 && (width == 12 || width == 16))
      firsts.push_back({bytes::le64(p, 0), width});
  }
  if (firsts.size() < 2) return;
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir& a, const Dir& b) { return a.position < b.position; });
  std::sort(firsts.begin(), firsts.end(), [](const First& a, const First& b) { return a.position < b.position; });
  size_t tried = 0;
  for (size_t i = 0; i + 1 < firsts.size() && tried < kMaxPairs; ++i) {
    const First& t = firsts[i];
    if (inside(known, t.position)) continue;
    std::optional<size_t> holder;
    if (inside(found, t.position) && !(holder = held_copies(drive, found, t.position))) continue;
    for (size_t j = i + 1; j < firsts.size() && firsts[j].position - t.position <= kMaxTable; ++j) {
      if (firsts[j].width != t.width) continue;
      ++tried;
      if (auto p = from_pair(drive, dirs, carved, t.position, firsts[j].position - t.position)) {
        FoundPartition v = fat_volume(*p);
        // A volume its folders placed keeps its place where the copies read
        // at the width it has.
        if (holder && found[*holder].recognized.kind != v.recognized.kind) take_over(found[*holder], std::move(v));
        else if (!holder) place(found, std::move(v), uint64_t(p->origin + p->data_offset) + 2 * p->cluster_size);
        break;
      }
    }
  }
}

}  // namespace quorlin::scan::byfiles
