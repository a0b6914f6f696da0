// exFAT boot sector, recognition, directory entry sets and folder listing.
#include <fmt/format.h>

#include <cstring>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/exfat/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::exfat {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;
using bytes::u8;

std::string utf16_units(std::span<const uint8_t> b, size_t count) {
  std::vector<uint16_t> units;
  for (size_t i = 0; i < count && bytes::fits(b, 2 * i, 2); ++i) units.push_back(le16(b, 2 * i));
  return util::utf16_to_utf8(units);
}

std::optional<std::string> label_of(std::span<const uint8_t> e) {
  std::vector<uint16_t> units;
  size_t n = std::min<size_t>(e[1], 15);
  for (size_t i = 0; i < n; ++i) units.push_back(le16(e, 2 + 2 * i));
  while (!units.empty() && units.back() <= 0x20) units.pop_back();
  if (units.empty()) return std::nullopt;
  return util::utf16_to_utf8(units);
}

// Entry i of a directory image, or an empty span when it does not fit.
std::span<const uint8_t> slot(std::span<const uint8_t> dir, size_t i) {
  if (i > dir.size() / 32 || !bytes::fits(dir, uint64_t(i) * 32, 32)) return {};
  return dir.subspan(i * 32, 32);
}

}  // namespace

std::optional<Sb> Sb::parse(std::span<const uint8_t> s) {
  if (s.size() < 512 || std::memcmp(s.data() + 3, "EXFAT   ", 8) != 0) return std::nullopt;
  if (s[510] != 0x55 || s[511] != 0xAA || s[0] != 0xEB) return std::nullopt;
  unsigned bps_shift = u8(s, 0x6C), spc_shift = u8(s, 0x6D), fats = u8(s, 0x6E);
  if (bps_shift < 9 || bps_shift > 12 || (fats != 1 && fats != 2) || spc_shift > 25 - bps_shift) return std::nullopt;
  uint64_t length = le64(s, 0x48);
  uint32_t fat_off = le32(s, 0x50), fat_len = le32(s, 0x54), heap = le32(s, 0x58), count = le32(s, 0x5C);
  if (length == 0 || fat_len == 0 || heap == 0 || count == 0 || fat_off < 24) return std::nullopt;
  uint32_t root = le32(s, 0x60);
  uint64_t root_end = std::min<uint64_t>(uint64_t(count) + 2, 0xFFFFFFFF);
  if (root < 2 || root >= root_end) return std::nullopt;
  uint32_t active = le16(s, 0x6A) & 1;
  if (active >= fats) return std::nullopt;
  Sb sb;
  sb.fat_offset = uint64_t(fat_off) << bps_shift;
  sb.fat_length = uint64_t(fat_len) << bps_shift;
  sb.heap_offset = uint64_t(heap) << bps_shift;
  sb.volume_size = length > (UINT64_MAX >> bps_shift) ? UINT64_MAX : length << bps_shift;
  sb.sector_size = 1u << bps_shift;
  sb.sectors_per_cluster = 1u << spc_shift;
  sb.fat_count = fats;
  sb.active_fat = active;
  sb.cluster_count = count;
  sb.root_cluster = root;
  sb.serial = le32(s, 0x64);
  return sb;
}

props::PropGroup Sb::props() const {
  props::PropGroup g("FAT Information");
  g.push("Sector Size", sector_size);
  g.push("Cluster Size", cluster_size());
  g.push("Number of FAT Copies", fat_count);
  g.push("Size of One FAT Table", fat_length);
  g.push("First FAT Offset", fat_offset);
  g.push("Active FAT copy", active_fat);
  g.push("Root Directory Cluster", root_cluster);
  g.push("First Cluster Offset", heap_offset);
  g.push("Volume Serial", fmt::format("{:04X}-{:04X}", serial >> 16, serial & 0xFFFF));
  g.push("Volume Name", label);
  g.push("Volume Size", volume_size);
  return g;
}

std::optional<Time> exfat_time(uint32_t stamp, uint8_t increment, uint8_t utc_offset) {
  auto local = fat::dos_local(uint16_t(stamp >> 16), uint16_t(stamp & 0xFFFF), increment);
  if (!local) return std::nullopt;
  if (!(utc_offset & 0x80)) return local_to_system(*local);
  auto t = naive_to_system(*local);
  if (!t) return std::nullopt;
  int steps = utc_offset & 0x7F;
  if (steps >= 64) steps -= 128;
  t->secs -= int64_t(steps) * 15 * 60;
  return t;
}

std::optional<EntrySet> parse_set(std::span<const uint8_t> dir, size_t i) {
  auto file = slot(dir, i), stream = slot(dir, i + 1);
  if (file.empty() || stream.empty()) return std::nullopt;
  unsigned secondary = file[1];
  if (secondary < 2 || (stream[0] & 0x7F) != 0x40) return std::nullopt;
  std::vector<uint8_t> units;
  for (size_t k = 0; k + 1 < secondary; ++k) {
    auto n = slot(dir, i + 2 + k);
    if (n.empty() || (n[0] & 0x7F) != 0x41) break;
    units.insert(units.end(), n.begin() + 2, n.end());
  }
  EntrySet set;
  set.name = utf16_units(units, std::min<size_t>(units.size() / 2, stream[3]));
  set.created = exfat_time(le32(file, 8), file[20], file[22]);
  set.modified = exfat_time(le32(file, 12), file[21], file[23]);
  set.accessed = exfat_time(le32(file, 16), 0, file[24]);
  set.index = i;
  set.size = le64(stream, 24);
  set.first_cluster = le32(stream, 20);
  set.attributes = le16(file, 4);
  set.deleted = !(file[0] & 0x80);
  set.contiguous = stream[1] == 3;
  return set;
}

DirScan scan_dir(std::span<const uint8_t> dir) {
  DirScan out;
  if (dir.size() < 32) return out;
  bool past_end = false;
  for (size_t i = 0; 32 * i + 31 < dir.size();) {
    uint8_t type = dir[32 * i];
    if (type == 0x00) {
      past_end = true;
    } else if (type == 0x85 || type == 0x05) {
      if (auto set = parse_set(dir, i)) {
        set->deleted = set->deleted || past_end;
        size_t skip = 1 + dir[32 * i + 1];
        out.sets.push_back(std::move(*set));
        i += skip;
        continue;
      }
    } else if (type == 0x81) {
      if (!past_end && !out.bitmap) out.bitmap = std::pair{le32(dir, 32 * i + 20), le64(dir, 32 * i + 24)};
    } else if (type == 0x83) {
      if (!out.label) out.label = label_of(dir.subspan(32 * i, 32));
    }
    ++i;
  }
  return out;
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto sector = device.read_vec(0, 512);
  if (!sector) return std::nullopt;
  auto sb = Sb::parse(*sector);
  if (!sb) return std::nullopt;
  uint64_t cs = sb->cluster_size();
  uint64_t limit = (kDirLimit + cs - 1) / cs;
  uint64_t fat = sb->fat_offset + uint64_t(sb->active_fat) * sb->fat_length;
  uint64_t c = sb->root_cluster;
  auto in_heap = [&](uint64_t v) { return v >= 2 && v < uint64_t(sb->cluster_count) + 2; };
  for (uint64_t step = 0; step < limit && in_heap(c); ++step) {
    auto data = device.read_vec(sb->heap_offset + (c - 2) * cs, cs);
    if (!data) break;
    if (auto l = scan_dir(*data).label) {
      sb->label = *l;
      break;
    }
    if (sb->fat_length < 4 * c + 4) break;
    auto next = device.read_vec(fat + 4 * c, 4);
    if (!next) break;
    c = le32(*next, 0);
  }
  return Recognized{sb->label, {sb->props()}, sb->volume_size, uint32_t(cs), FsKind::ExFat};
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  auto sector = device->read_vec(0, 512);
  if (!sector) return fail(sector.error());
  auto sb = Sb::parse(*sector);
  if (!sb) return fail(ErrorKind::InvalidData, "not an exFAT volume");
  auto fs = std::make_unique<ExFat>(std::move(*sb), std::move(device));
  if (auto r = fs->load_root(); !r) return fail(r.error());
  return fs;
}

Result<void> ExFat::load_root() {
  auto data = read_all(extents(sb_.root_cluster, 0, false, true));
  if (!data) return fail(data.error());
  auto scan = scan_dir(*data);
  if (scan.label) sb_.label = *scan.label;
  bitmap_ = scan.bitmap;
  if (bitmap_) {
    uint64_t need = (uint64_t(sb_.cluster_count) + 7) / 8;
    auto runs = extents(bitmap_->first, std::min(need, bitmap_->second), false, false);
    if (runs.size() == 1) bitmap_cache_ = std::make_unique<fat::FatCache>(runs[0].offset, runs[0].length);
  }
  props_ = {sb_.props()};
  return {};
}

namespace {

// The set's checksum over all its entries but the checksum field, as the
// set was written: a deleted set's entries lost their in-use bit since.
uint16_t set_checksum(std::span<const uint8_t> set) {
  uint16_t sum = 0;
  for (size_t k = 0; k < set.size(); ++k) {
    if (k == 2 || k == 3) continue;
    uint8_t b = k % 32 == 0 ? uint8_t(set[k] | 0x80) : set[k];
    sum = uint16_t(((sum & 1) << 15) + (sum >> 1) + b);
  }
  return sum;
}

}  // namespace

// The entry set at a folder entry's id, slot by slot. A set may run past the
// end of its cluster into its folder's next one: the cluster the FAT names
// when the folder has a chain, the adjacent one when it has none; the set's
// checksum tells which. When neither matches, the adjacent bytes are taken
// as they are.
Result<EntrySet> ExFat::set_at(FileId at) const {
  auto first = io_->read_vec(at, 32);
  if (!first) return fail(first.error());
  const uint64_t cs = sb_.cluster_size();
  const size_t slots = 1 + size_t((*first)[1]);
  std::vector<uint8_t> set;
  for (bool by_fat : {true, false}) {
    set = *first;
    uint64_t pos = at;
    for (size_t k = 1; k < slots; ++k) {
      pos += 32;
      if (by_fat && pos > sb_.heap_offset && (pos - sb_.heap_offset) % cs == 0) {
        uint64_t left = (pos - sb_.heap_offset) / cs + 1;  // the cluster the set leaves
        auto next = fat_entry(left);
        if (!next || !in_heap(*next & 0x0FFFFFFF)) break;
        pos = position(*next & 0x0FFFFFFF);
      }
      auto slot = io_->read_vec(pos, 32);
      if (!slot) break;
      set.insert(set.end(), slot->begin(), slot->end());
    }
    if (set.size() == 32 * slots && set_checksum(set) == le16(set, 2)) break;
  }
  auto parsed = parse_set(set, 0);
  if (!parsed) return fail(ErrorKind::InvalidInput, "not a directory");
  return std::move(*parsed);
}

Result<std::vector<Run>> ExFat::dir_runs(FileId dir) const {
  if (dir == 0) return extents(sb_.root_cluster, 0, false, true);
  if (dir & kLostBit) return lost_extents(dir);
  auto set = set_at(dir);
  if (!set) return fail(set.error());
  if (!(set->attributes & 0x10)) return fail(ErrorKind::InvalidInput, "not a directory");
  return extents(set->first_cluster, set->size, set->contiguous, true);
}

Result<std::vector<FileEntry>> ExFat::list_with(FileId dir, bool all_extents) const {
  auto runs = dir_runs(dir);
  if (!runs) return fail(runs.error());
  auto data = read_all(*runs);
  if (!data) return fail(data.error());
  std::vector<FileEntry> out;
  // The lost-folder search keeps every folder's runs; a listing handed out
  // holds at most its budget.
  RunBudget budget(all_extents ? kListingRuns : SIZE_MAX);
  for (auto& set : scan_dir(*data).sets) {
    FileEntry e;
    e.name = std::move(set.name);
    if (auto at = run_offset(*runs, uint64_t(set.index) * 32)) e.id = *at;
    e.parent = dir;
    e.is_dir = (set.attributes & 0x10) != 0;
    if ((e.is_dir || all_extents) && budget.open()) {
      e.runs = extents(set.first_cluster, set.size, set.contiguous, e.is_dir, budget.left());
      budget.charge(e.runs);
    }
    e.created = set.created;
    e.modified = set.modified;
    e.accessed = set.accessed;
    e.size = set.size;
    e.attributes = set.attributes;
    e.deleted = set.deleted;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quorlin::fs::exfat
