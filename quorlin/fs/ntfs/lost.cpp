// Deleted files that no folder lists any more, and stray FILE records found
// outside any volume.
#include <cstring>
#include <map>
#include <set>

#include "quorlin/fs/ntfs/internal.hpp"

namespace quorlin::fs::ntfs {
namespace {

using namespace quorlin::bytes;

constexpr uint64_t kBatch = 1024;
constexpr uint64_t kFirstUserRecord = 16;
// A stray record's volume is unknown: runs may reach any 48-bit cluster.
constexpr uint64_t kLooseClusterBound = uint64_t(1) << 48;
constexpr uint16_t kEncrypted = 0x4000;

// A deleted base record, judged from its stored bytes before any parsing.
bool maybe_deleted_base(Bytes rec) {
  // The flag at 0x16 and the base reference at 0x20 lie below offset 510, the first place a fixup
  // changes, so they can be tested on stored bytes. The size check keeps both reads in bounds.
  return rec.size() >= 0x28 && std::memcmp(rec.data(), "FILE", 4) == 0 && !(rec[0x16] & 1) && le48(rec, 0x20) == 0;
}

// Sets `size` even when the answer is Elsewhere or Unreadable. It stays 0 when the record has no
// unnamed data attribute; an attribute list then suggests that the data sits in another record,
// except for a folder.
LooseData loose_data(const std::vector<Attr>& attrs, bool is_dir, uint64_t& size) {
  const Attr* lowest = nullptr;
  for (const auto& a : attrs)
    if (a.type_code == kData && a.name.empty() && (!lowest || a.start_vcn < lowest->start_vcn)) lowest = &a;
  size = 0;
  if (!lowest) {
    bool listed = std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) { return a.type_code == kAttrList; });
    if (listed && !is_dir) return Elsewhere{};
    return NoData{};
  }
  auto s = stream(attrs, kData, "");
  size = s->size;
  // A lowest piece that starts past cluster 0 means the head of the file is described by another
  // record, so these runs alone would give bytes at wrong offsets.
  if (!lowest->resident && lowest->start_vcn != 0) return Elsewhere{};
  if (s->resident) return Resident{*s->resident};
  if (s->compressed || (lowest->flags & kEncrypted)) return Unreadable{};
  return Runs{s->runs};
}

}  // namespace

std::vector<FileEntry> Ntfs::orphans(const Progress& progress) {
  std::vector<FileEntry> out;
  const uint64_t rs = mft_.boot.record_size, total = mft_.record_count();
  if (total <= kFirstUserRecord) return out;
  std::map<uint64_t, std::set<uint64_t>> listed;
  std::vector<uint8_t> batch;
  for (uint64_t first = kFirstUserRecord; first < total; first += kBatch) {
    if (progress && !progress(first, total)) break;
    uint64_t count = std::min(kBatch, total - first);
    batch.assign(static_cast<size_t>(count * rs), 0);
    // When the batch read fails, the quick filter is skipped and each record is read on its own,
    // so one bad area does not hide up to 1024 records.
    bool have = read_runs(*dev_, mft_.runs, mft_.boot.cluster_size(), first * rs, batch).has_value();
    for (uint64_t i = first; i < first + count; ++i) {
      if (have && !maybe_deleted_base(Bytes(batch).subspan((i - first) * rs, rs))) continue;
      auto rec = mft_.record(*dev_, i);
      // Repeats the filter's tests, which did not run for this record if the batch read failed.
      if (!rec || rec->in_use || rec->base != 0) continue;
      auto name = best_file_name(rec->attrs);
      if (!name) continue;
      // Each parent's index is read once, on first sight. If that read fails the set stays empty,
      // so its deleted children are all reported.
      auto [it, fresh] = listed.try_emplace(name->parent);
      if (fresh)
        if (auto entries = index_entries(name->parent))
          for (const auto& e : *entries) it->second.insert(e.record);
      if (it->second.contains(i)) continue;
      FileEntry f;
      f.name = name->name;
      f.id = i;
      f.parent = name->parent;
      f.is_dir = rec->is_dir;
      f.deleted = true;
      f.size = name->size;
      f.attributes = name->flags;
      fill_from_record(f, *rec);
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::optional<LooseRecord> loose_record(std::span<uint8_t> b) {
  if (b.size() < 48 || std::memcmp(b.data(), "FILE", 4) != 0 || !apply_fixups(b)) return std::nullopt;
  std::vector<Attr> attrs;
  parse_attrs(b, kLooseClusterBound, attrs);
  LooseRecord r;
  // An update sequence that starts below 48 would overlap the number field at 0x2C, so the number
  // is taken only when the header reaches that far.
  if (le16(b, 4) >= 48) r.number = le32(b, 0x2C);
  r.base = le48(b, 0x20);
  r.in_use = b[0x16] & 1;
  r.is_dir = b[0x16] & 2;
  if (auto n = best_file_name(attrs)) {
    r.name = n->name;
    r.parent = n->parent;
  }
  if (auto si = std_info(attrs)) {
    r.created = si->created;
    r.modified = si->modified;
    r.accessed = si->accessed;
    r.flags = si->flags;
  }
  r.data = loose_data(attrs, r.is_dir, r.size);
  return r;
}

}  // namespace quorlin::fs::ntfs
