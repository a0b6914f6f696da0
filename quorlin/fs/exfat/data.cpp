// exFAT cluster chains, file data, allocation bitmap, lost folders and the
// decoder of stray directory clusters.
#include <algorithm>
#include <bit>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/exfat/internal.hpp"

namespace quorlin::fs::exfat {

namespace {

void add_run(std::vector<Run>& runs, uint64_t at, uint64_t len) {
  fs::append_run(runs, at, len);
}

}  // namespace

std::optional<uint32_t> ExFat::fat_entry(uint64_t c) const {
  uint8_t buf[4];
  if (!fat_.read(*io_, 4 * c, buf)) return std::nullopt;
  return bytes::le32(buf, 0);
}

std::vector<Run> ExFat::extents(uint32_t first, uint64_t size, bool contiguous, bool directory,
                                size_t max_runs) const {
  std::vector<Run> runs;
  if (!in_heap(first)) return runs;
  uint64_t cs = sb_.cluster_size();
  bool whole_dir = directory && size == 0;
  uint64_t limit = whole_dir ? kDirLimit : size;
  uint64_t n = limit / cs + (limit % cs != 0);
  n = std::min<uint64_t>(n, uint64_t(sb_.cluster_count) + 2 - first);
  // A looping chain never yields more clusters than the device holds.
  uint64_t dev = io_->size();
  n = std::min(n, std::max<uint64_t>(1, dev > sb_.heap_offset ? (dev - sb_.heap_offset + cs - 1) / cs : 0));
  if (n == 0) return runs;
  if (contiguous) return {Run{position(first), n * cs}};
  uint64_t c = first, taken = 0, next = 0;
  // A chain that comes back to a cluster it took ends there.
  UnitRanges seen;
  for (;;) {
    if (seen.contains(c)) return runs;
    seen.insert(c);
    add_run(runs, position(c), cs);
    ++taken;
    if (runs.size() > max_runs) return runs;
    auto entry = fat_entry(c);
    if (!entry) return runs;
    next = *entry & 0x0FFFFFFF;
    if (!in_heap(next) || taken >= n) break;
    c = next;
  }
  if (next >= 2 || taken >= n || c + 1 >= uint64_t(sb_.cluster_count) + 2 || whole_dir) return runs;
  // The chain is gone (a deleted file): take the free clusters after it.
  // A zero FAT entry alone does not make a cluster free (unfragmented files
  // have none), so clusters the bitmap marks in use are passed over.
  for (uint64_t k = c + 1; taken < n && in_heap(k); ++k) {
    auto entry = fat_entry(k);
    if (!entry) break;
    if (*entry != 0 || marked_used(k)) continue;
    add_run(runs, position(k), cs);
    ++taken;
    if (runs.size() > max_runs) break;
  }
  return runs;
}

// Whether the allocation bitmap marks cluster c in use; false when the
// bitmap is not known or cannot be read there.
bool ExFat::marked_used(uint64_t c) const {
  if (!bitmap_cache_) return false;
  uint8_t byte = 0;
  if (!bitmap_cache_->read(*io_, (c - 2) / 8, std::span<uint8_t>(&byte, 1))) return false;
  return (byte >> ((c - 2) % 8)) & 1;
}

Result<std::vector<uint8_t>> ExFat::read_all(const std::vector<Run>& runs) const {
  uint64_t total = 0;
  for (const auto& r : runs) total += r.length;
  std::vector<uint8_t> buf(size_t(std::min(total, kDirLimit)), 0);
  size_t filled = 0;
  for (const auto& [at, len] : runs) {
    size_t n = size_t(std::min<uint64_t>(len, buf.size() - filled));
    if (n == 0) break;
    if (auto r = io_->read_at(at, std::span<uint8_t>(buf).subspan(filled, n)); !r) return fail(r.error());
    filled += n;
  }
  return buf;
}

std::vector<Run> ExFat::lost_extents(FileId id) const {
  uint32_t c = uint32_t(id & 0xFFFFFFFF);
  if (!in_heap(c)) return {};
  auto entry = fat_entry(c);
  if (entry && *entry > 1) return extents(c, 0, false, true);
  return {Run{position(c), sb_.cluster_size()}};
}

Result<size_t> ExFat::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  if (offset >= entry.size) return 0;
  uint64_t want = std::min<uint64_t>(buffer.size(), entry.size - offset);
  if (!entry.runs.empty() || entry.id == 0) return read_runs(*io_, entry.runs, offset, buffer.first(size_t(want)));
  // Listed past its listing's run budget: the chain is walked now.
  auto runs = resolved_.get(entry.id, entry.size, [&] { return entry_runs(entry); });
  return read_runs(*io_, *runs, offset, buffer.first(size_t(want)));
}

// The runs of a listed entry from its entry set, read through its folder's
// runs (the set may cross into the folder's next cluster); the set's
// position on the device is the entry's id.
std::vector<Run> ExFat::entry_runs(const FileEntry& entry) const {
  auto dir = dir_runs(entry.parent);
  if (!dir) return {};
  uint64_t logical = 0;
  auto it = std::find_if(dir->begin(), dir->end(), [&](const Run& r) {
    if (entry.id >= r.offset && entry.id < r.end()) return true;
    logical += r.length;
    return false;
  });
  if (it == dir->end()) return {};
  logical += entry.id - it->offset;
  uint8_t set_bytes[64];
  auto got = read_runs(*io_, *dir, logical, set_bytes);
  if (!got || *got < sizeof set_bytes) return {};
  auto set = parse_set(set_bytes, 0);
  if (!set) return {};
  return extents(set->first_cluster, set->size, set->contiguous, entry.is_dir);
}

std::optional<std::vector<uint8_t>> ExFat::bitmap_bytes() const {
  if (!bitmap_) return std::nullopt;
  uint64_t need = (uint64_t(sb_.cluster_count) + 7) / 8;
  auto data = read_all(extents(bitmap_->first, std::min(need, bitmap_->second), false, false));
  if (!data) return std::nullopt;
  if (data->size() > need) data->resize(size_t(need));
  return std::move(*data);
}

std::optional<std::pair<uint64_t, uint64_t>> ExFat::usage() {
  auto bm = bitmap_bytes();
  if (!bm) return std::nullopt;
  uint64_t used = 0;
  for (uint8_t b : *bm) used += unsigned(std::popcount(b));
  return std::pair<uint64_t, uint64_t>{sb_.cluster_count, std::min<uint64_t>(used, sb_.cluster_count)};
}

std::optional<std::vector<Run>> ExFat::free_extents() {
  auto bm = bitmap_bytes();
  if (!bm) return std::nullopt;
  return free_runs(*bm, sb_.cluster_count, false, sb_.heap_offset, sb_.cluster_size());
}

std::vector<FileEntry> ExFat::orphans(const Progress& progress) {
  uint64_t cs = sb_.cluster_size();
  uint64_t total = sb_.cluster_count;
  fat::Lister lister = [this](FileId id) {
    auto l = list_with(id, false);
    return l ? std::move(*l) : std::vector<FileEntry>{};
  };
  auto ask = [&progress, total](uint64_t done) {
    return [&progress, done, total] { return progress && !progress(done, total); };
  };
  fat::PosSet used;
  fat::IdSet visited;
  if (!fat::dir_clusters(lister, 0, extents(sb_.root_cluster, 0, false, true), cs, used, visited, ask(0))) return {};
  auto test = [](std::span<const uint8_t> b, uint32_t) {
    if (b.empty() || (b[0] & 0x7F) != 5) return false;
    auto set = parse_set(b, 0);
    return set && !set->name.empty();
  };
  auto lost = fat::lost_dir_clusters(*io_, sb_.heap_offset, cs, sb_.cluster_count, used, progress, test);
  auto top = fat::top_lost(
      lister, lost, cs, [this](uint32_t c) { return std::pair{kLostBit | c, lost_extents(kLostBit | c)}; },
      [this](uint32_t c) { return position(c); }, ask(total));
  if (!top) return {};
  std::vector<FileEntry> out;
  for (uint32_t c : *top) {
    FileEntry e;
    e.name = fat::lost_folder_name(c);
    e.id = kLostBit | c;
    e.runs = lost_extents(e.id);
    e.parent = kLostFolders;
    e.attributes = 0x10;
    e.is_dir = true;
    e.deleted = true;
    out.push_back(std::move(e));
  }
  return out;
}

LooseDir loose_dir(std::span<const uint8_t> bytes) {
  LooseDir out;
  auto scan = scan_dir(bytes);
  out.has_bitmap = scan.bitmap.has_value();
  for (auto& set : scan.sets) {
    FileEntry e;
    e.name = std::move(set.name);
    e.created = set.created;
    e.modified = set.modified;
    e.accessed = set.accessed;
    e.id = set.index;
    e.is_dir = (set.attributes & 0x10) != 0;
    e.size = e.is_dir ? 0 : set.size;
    e.attributes = set.attributes;
    e.deleted = set.deleted;
    out.entries.emplace_back(std::move(e), set.first_cluster, set.contiguous);
  }
  return out;
}

}  // namespace quorlin::fs::exfat
