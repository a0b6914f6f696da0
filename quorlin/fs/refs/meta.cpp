// Metadata regions (boot area, checkpoints, system tables, the log) as
// readable entries, the system object folders, and the folders of objects
// that only older or deleted object-table rows know.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/refs/internal.hpp"

namespace quorlin::fs::refs {

namespace {

using arith::sat_add;
using arith::sat_mul;
using bytes::le32;
using bytes::le64;

struct SystemTable {
  uint64_t row, table;
  bool v1, v3;
  const char* name;
};
constexpr SystemTable kTables[] = {
    {0, 2, true, true, "$ObjectsTable"},  {1, 1, true, true, "$TypesDescr"},     {2, 3, true, true, "$DirTree"},
    {8, 14, true, false, "$BitmapLarge"}, {9, 13, true, false, "$BitmapMedium"}, {10, 12, true, false, "$BitmapSmall"},
    {16, 4, false, true, "$ObjectsTable2"}, {17, 6, false, true, "$TypesDescr2"}, {18, 11, false, true, "$Bands1"},
    {19, 12, false, true, "$Bands2"},     {20, 34, false, true, "$BitmapSys1"},  {21, 32, false, true, "$BitmapSys2"},
    {22, 33, false, true, "$BitmapUser"}, {23, 5, false, true, "$SharedBlocks"}, {24, 14, false, true, "$Object0e"},
    {25, 15, false, true, "$BitmapWhole"},
};
constexpr uint64_t kSystemObjectsV3[] = {7, 8, 9, 10, 13, 48, 1280, 1281, 1328, 1344, 1345};
constexpr uint64_t kSystemObjectsV1[] = {1328};

// A folder entry for an object's table, listed under the root.
FileEntry object_folder(uint64_t id, uint32_t attributes, bool deleted) {
  FileEntry e;
  e.name = object_name(id);
  e.id = id;
  e.parent = kRootId;
  e.attributes = attributes;
  e.is_dir = true;
  e.deleted = deleted;
  return e;
}

}  // namespace

void Refs::region(uint64_t number, std::string name, std::vector<Run> runs, uint64_t size,
                  std::vector<std::pair<FileEntry, FileData>>& out) const {
  uint64_t limit = dev_->size();
  std::erase_if(runs, [&](const Run& r) { return r.length == 0 || sat_add(r.offset, r.length) > limit; });
  if (runs.empty()) return;
  FileEntry e;
  FileData d;
  uint64_t at = 0;
  for (const Run& r : runs) {
    d.extents.push_back({at, r.offset, r.length});
    at = sat_add(at, r.length);
  }
  e.name = std::move(name);
  e.runs = std::move(runs);
  e.id = number | kMetaIdBase;
  e.parent = kRootId;
  e.size = d.size = size != 0 ? size : at;
  e.attributes = 6;
  out.push_back({std::move(e), std::move(d)});
}

std::vector<std::pair<FileEntry, FileData>> Refs::build_meta() const {
  std::vector<std::pair<FileEntry, FileData>> out;
  uint64_t u = unit_, units = size_ / u;
  region(1, "$BootRec", {{0, (v3_ ? 36 : 32) * u}}, 0, out);
  if (units > 4) {
    uint64_t g = 4 - units % 4;
    region(2, "$BootFsInfoBackup", {{u * (units - g), g * u}}, 0, out);
  }
  if (!v3_) region(3, "$Reserved", {{35 * u, 5 * u}}, 0, out);
  for (size_t j = 1; j <= cps_.size(); ++j)
    region(3 + j, "$MainTables" + std::to_string(j), {{sat_mul(cps_[j - 1].cluster, u), u}}, 0, out);
  for (const SystemTable& t : kTables) {
    if (!(v3_ ? t.v3 : t.v1)) continue;
    auto root = root_of(t.table);
    if (!root) continue;
    Walk w;
    if (!tree_into(*root, w)) continue;
    uint64_t total = 0;
    for (const Run& r : w.runs) total = sat_add(total, r.length);
    uint64_t m = 0;
    if (auto pg = read_page(*root, 0)) {
      uint64_t hdr = v3_ ? 80 : 48;
      Bytes b(pg->bytes);
      if (b.size() >= hdr + 32 && le32(b, hdr) >= 40)
        m = sat_mul(std::max<uint64_t>(page_, 16384), sat_add(le64(b, hdr + 24), uint64_t(1)));
    }
    region(256 + t.row, t.name, w.runs, m >= 1 && m <= total ? m : 0, out);
  }
  if (v3_) {
    for (uint64_t id : {9, 10}) {
      auto o = object(id);
      if (!o) continue;
      auto rows = tree(o->ref, false, o->cp);
      if (!rows) continue;
      const Rec* second = nullptr;
      int seen = 0;
      for (const Rec& r : *rows)
        if (!r.raw && ++seen == 2) {
          second = &r;
          break;
        }
      if (!second) continue;
      Bytes key = kv_key(second->bytes), v = kv_value(second->bytes);
      if (key.size() != 4 || le32(key, 0) != 1 || v.size() != 48) continue;
      uint64_t s = le64(v, 0), e = le64(v, 8), n = le64(v, 16), a = le64(v, 24), b = le64(v, 32);
      auto end = arith::checked_add(s, n);
      if (!end || *end != e) continue;
      if (a != 0) region(282, "$LogFileInfo1", {{sat_mul(a, u), u}}, 0, out);
      if (b != 0) region(283, "$LogFileInfo2", {{sat_mul(b, u), u}}, 0, out);
      if (n != 0) region(284, "$LogFile", {{sat_mul(s, u), sat_mul(n, u)}}, 0, out);
      break;
    }
  }
  return out;
}

const std::vector<FileEntry>& Refs::meta() {
  std::call_once(meta_once_, [&] {
    auto built = build_meta();
    {
      std::lock_guard lock(data_mu_);
      for (auto& [e, d] : built) {
        meta_data_[e.id] = std::make_shared<const FileData>(std::move(d));
        meta_.push_back(std::move(e));
      }
    }
    auto ids = v3_ ? std::span<const uint64_t>(kSystemObjectsV3) : std::span<const uint64_t>(kSystemObjectsV1);
    for (uint64_t id : ids)
      if (primary_.count(id)) meta_.push_back(object_folder(id, 0x16, false));
  });
  return meta_;
}

std::vector<FileEntry> Refs::orphans(const Progress&) {
  std::vector<uint64_t> ids;
  for (const auto& [id, o] : fallback_)
    if (id > kRootId) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<FileEntry> out;
  for (uint64_t id : ids) out.push_back(object_folder(id, 0x10, true));
  return out;
}

}  // namespace quorlin::fs::refs
