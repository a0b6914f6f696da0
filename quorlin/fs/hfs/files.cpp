// Files and folders: catalog records as entries, hard links and directory
// links through their hidden folders, the entry cache, listings, special
// files.
#include <fmt/format.h>

#include "quorlin/fs/hfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::hfs {

using bytes::le32;
using bytes::le64;

namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

const std::string kFileLinks = std::string(4, '\0') + "HFS+ Private Data";
const std::string kDirLinks = ".HFS+ Private Directory Data\r";

Error not_found() { return Error{ErrorKind::InvalidData, "catalog record not found"}; }

}  // namespace

void Hfs::store(uint64_t id, Cached c) {
  std::lock_guard lock(cache_mu_);
  bool keep = c.deleted || c.id == 0;
  if (keep) {
    live_cache_.erase(id);
    kept_cache_[id] = std::move(c);
    return;
  }
  kept_cache_.erase(id);
  if (live_cache_.size() >= live_cache_limit && !live_cache_.count(id)) live_cache_.clear();
  live_cache_[id] = std::move(c);
}

const std::map<std::string, Rec>& Hfs::private_files() {
  std::call_once(files_once_, [&] { private_files_ = private_folder(kFileLinks); });
  return private_files_;
}

const std::map<std::string, Rec>& Hfs::private_dirs() {
  std::call_once(dirs_once_, [&] { private_dirs_ = private_folder(kDirLinks); });
  return private_dirs_;
}

FileEntry Hfs::entry(const Rec& rec, bool deleted) {
  FileEntry e;
  e.name = rec.name.empty() ? fmt::format("CNID{}", rec.id) : rec.name;
  e.id = rec.id;
  e.parent = rec.parent;
  const Rec* target = &rec;
  if (plus && !rec.folder && rec.file_type == fourcc("hlnk") && rec.creator == fourcc("hfs+")) {
    const auto& files = private_files();
    auto it = files.find(fmt::format("iNode{}", rec.special));
    if (it != files.end()) target = &it->second;
  } else if (plus && !rec.folder && rec.file_type == fourcc("fdrp") && rec.creator == fourcc("MACS")) {
    const auto& dirs = private_dirs();
    auto it = dirs.find(fmt::format("dir_{}", rec.special));
    if (it != dirs.end()) {
      target = &it->second;
      e.id = target->id;
    }
  }
  const Rec& t = *target;
  e.is_dir = t.folder;
  e.mode = t.mode;
  e.created = hfs_time(plus, t.create);
  e.modified = hfs_time(plus, t.modify);
  e.accessed = hfs_time(plus, t.access);
  e.attributes = rec.flags;
  e.deleted = deleted;

  std::vector<const OverflowMap*> maps{&overflow};
  if (deleted) maps.push_back(&this->deleted().extents);
  Cached c;
  c.data = mk_fork(base, block_size_, maps, t.id, 0, t.data);
  c.rsrc = mk_fork(base, block_size_, maps, t.id, 0xFF, t.rsrc);
  c.id = t.id;
  c.deleted = deleted;
  e.runs = c.data.runs();
  e.size = c.data.size;
  if (c.rsrc.size != 0) e.streams.emplace_back("rsrc", c.rsrc.size);

  if (plus && !t.folder && (t.owner_flags & 0x20)) {
    for (auto& [name, value] : attr_values(t.id, deleted)) {
      if (name != "com.apple.decmpfs") continue;
      if (value.size() >= 16 && le32(value, 0) == 0x636D7066) {
        uint32_t type = le32(value, 4);
        uint64_t size = le64(value, 8);
        e.size = size;
        if (type == 4 || type == 8 || type == 12) e.runs = c.rsrc.runs();
        c.decmpfs = Decmpfs{{value.begin() + 16, value.end()}, size, type};
      }
      break;
    }
  }
  if ((t.mode & 0xF000) == 0xA000) {
    std::vector<uint8_t> buf(size_t(std::min<uint64_t>(c.data.size, 4096)), 0);
    if (!fork_read(*io_, c.data, 0, buf)) buf.clear();
    e.link = util::utf8_str(buf);
  }
  store(e.id, std::move(c));
  return e;
}

Result<Cached> Hfs::cached(const FileEntry& entry) {
  auto look = [&]() -> std::optional<Cached> {
    std::lock_guard lock(cache_mu_);
    if (auto it = live_cache_.find(entry.id); it != live_cache_.end()) return it->second;
    if (auto it = kept_cache_.find(entry.id); it != kept_cache_.end()) return it->second;
    return std::nullopt;
  };
  if (auto c = look()) return std::move(*c);
  if (entry.id >= (uint64_t(1) << 32)) return fail(not_found());
  const uint32_t id = uint32_t(entry.id);
  auto th = thread(id);
  if (!th) return fail(not_found());
  bool found = false;
  for (const Rec& r : children(th->first).first) {
    if (r.id != id) continue;
    (void)this->entry(r, false);
    found = true;
    break;
  }
  if (!found) return fail(not_found());
  if (auto c = look()) return std::move(*c);
  return fail(not_found());
}

std::optional<std::pair<uint32_t, std::string>> Hfs::thread(uint32_t id) const {
  std::optional<std::pair<uint32_t, std::string>> out;
  catalog->walk(*io_, plus, id, 2, [&](Bytes r) {
    if (!out) out = parse_thread(plus, r);
  });
  return out;
}

std::pair<std::vector<Rec>, bool> Hfs::children(uint32_t folder) const {
  std::pair<std::vector<Rec>, bool> out{{}, false};
  catalog->walk(*io_, plus, folder, 2, [&](Bytes r) {
    if (auto rec = parse_cat(plus, block_size_, r))
      out.first.push_back(std::move(*rec));
    else if (cat_type(plus, r) == 3)
      out.second = true;
  });
  return out;
}

std::map<std::string, Rec> Hfs::private_folder(const std::string& name) const {
  std::map<std::string, Rec> out;
  for (const Rec& r : children(2).first) {
    if (!r.folder || r.name != name) continue;
    for (Rec& c : children(r.id).first) out[c.name] = std::move(c);
    break;
  }
  return out;
}

Result<std::vector<FileEntry>> Hfs::list(FileId folder) {
  if (folder >= (uint64_t(1) << 32)) return fail(ErrorKind::InvalidData, "not a directory");
  auto [recs, thread_seen] = children(uint32_t(folder));
  const Deleted& del = deleted();
  auto gone = del.by_parent.find(uint32_t(folder));
  bool has_deleted = gone != del.by_parent.end() && !gone->second.empty();
  if (!has_deleted && !thread_seen && recs.empty()) return fail(ErrorKind::InvalidInput, "not a directory");
  std::vector<FileEntry> out;
  out.reserve(recs.size());
  RunBudget budget;
  auto add = [&](const Rec& r, bool deleted) {
    out.push_back(entry(r, deleted));
    budget.charge(out.back().runs);
  };
  for (const Rec& r : recs) add(r, false);
  if (has_deleted)
    for (const Rec& r : gone->second) add(r, true);
  return out;
}

std::vector<FileEntry> Hfs::orphans(const Progress& progress) {
  std::vector<FileEntry> out;
  for (const Rec& r : deleted_with(progress).orphans) out.push_back(entry(r, true));
  return out;
}

std::vector<FileEntry> Hfs::metafiles() {
  std::vector<FileEntry> out;
  std::lock_guard lock(cache_mu_);
  for (const Metafile& m : metas) {
    Cached c;
    c.data = m.fork;
    live_cache_.erase(m.id);
    kept_cache_[m.id] = std::move(c);
    FileEntry e;
    e.name = m.name;
    e.runs = m.fork.runs();
    e.id = m.id;
    e.parent = 2;
    e.size = m.fork.size;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> Hfs::xattrs(const FileEntry& e) {
  auto c = cached(e);
  if (!c) return fail(c.error());
  return attr_values(c->id, c->deleted);
}

}  // namespace quorlin::fs::hfs
