// Directories, entries, file reading, extended attributes, special inodes.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;
using bytes::le32;

namespace {

struct MetaFile {
  uint32_t inode;
  std::string_view name;
};

constexpr MetaFile kMetaFiles[] = {
    {1, "$BadBlocks"},   {3, "$UserQuota"},    {4, "$GroupQuota"},    {5, "$BootLoader"},    {6, "$UndeleteDir"},
    {7, "$ResizeInode"}, {8, "$Journal"},      {9, "$ExcludeInode"},  {10, "$ReplicaInode"},
};

}  // namespace

void Ext::parse_dir_block(Bytes b, FileId dir, std::vector<FileEntry>& out, bool full, RunBudget* budget) {
  jbd2::walk_dir_block(b, sb_.inode_count, jbd2::DirRules::Listing, [&](const jbd2::DirRecord& r) {
    // Chain records with an inode are live and those without deleted; "."
    // and ".." are the folder itself. Slack records are all deleted.
    const Bytes name = r.name;
    const bool dots = (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
    if (r.on_chain && (name.empty() || dots || !jbd2::clean_name(name))) return;
    const bool deleted = !r.on_chain || r.inode == 0;
    std::string text = util::utf8_str(name);
    out.push_back(full ? entry(dir, r.inode, std::move(text), r.file_type, deleted, budget)
                       : light_entry(dir, r.inode, std::move(text), r.file_type, deleted));
  });
}

void drop_slack_copies(std::vector<FileEntry>& out) {
  // Only live names of inodes that a deleted name also gives can be copies;
  // most folders have no deleted name at all.
  std::unordered_set<uint64_t> dead_inodes;
  for (const auto& e : out)
    if (e.deleted) dead_inodes.insert(e.id);
  if (dead_inodes.empty()) return;
  std::set<std::pair<uint64_t, std::string>> live, dead;
  for (const auto& e : out)
    if (!e.deleted && dead_inodes.contains(e.id)) live.emplace(e.id, e.name);
  std::erase_if(out, [&](const FileEntry& e) {
    if (!e.deleted) return false;
    std::pair<uint64_t, std::string> k{e.id, e.name};
    return live.contains(k) || !dead.insert(std::move(k)).second;
  });
}

Result<std::vector<FileEntry>> Ext::list_with(FileId d, bool full) {
  auto live = inode(d);
  if (!live) return fail(live.error());
  auto rec = recovered_for(d, *live);
  const Inode& eff = rec ? rec->inode : *live;
  // A root inode of no type at all is gone (zeroed or never read), not a
  // file: say so, as nothing below the root can be reached through it.
  if (d == root() && eff.mode == 0) return fail(ErrorKind::InvalidData, "the root folder is gone: inode 2 is empty");
  if (eff.type() != kTypeDir) return fail(ErrorKind::InvalidInput, "not a directory");
  std::vector<FileEntry> out;
  RunBudget budget;
  if (eff.inline_data()) {
    auto data = inline_data(eff);
    Bytes all(data);
    parse_dir_block(bytes::sub(all, 4, 56), d, out, full, &budget);
    if (data.size() > 60) parse_dir_block(bytes::sub(all, 60), d, out, full, &budget);
    return out;
  }
  Runs blocks = rec ? rec->runs : runs(eff);
  uint64_t seen = 0;
  for (const Run& r : blocks) {
    uint64_t last = r.count == 0 ? r.physical : arith::sat_add(r.physical, r.count - 1);
    for (uint64_t b = r.physical; b <= last && seen < kMaxDirBlocks; ++b) {
      if (r.count == 0) break;
      if (b >= sb_.block_count) break;
      ++seen;
      if (auto blk = read_block(b)) parse_dir_block(*blk, d, out, full, &budget);
      if (b == UINT64_MAX) break;
    }
  }
  drop_slack_copies(out);
  std::unordered_set<uint64_t> listed;
  for (const auto& e : out) listed.insert(e.id);
  const Runs& jruns = rec ? rec->journal_runs : blocks;
  for (auto& [name, n, type] : journal_entries(d, jruns, listed))
    out.push_back(full ? entry(d, n, std::move(name), type, true, &budget)
                       : light_entry(d, n, std::move(name), type, true));
  if (d != 2 && live->deleted())
    for (auto& e : out) e.deleted = true;
  return out;
}

FileEntry Ext::light_entry(FileId parent, uint32_t n, std::string name, uint8_t type, bool deleted) {
  FileEntry e;
  e.name = std::move(name);
  e.id = n;
  e.parent = parent;
  e.deleted = deleted;
  if (type != 0 && (sb_.incompat & kIncompatFiletype)) {
    e.is_dir = type == 2;
  } else {
    auto ino = inode(n);
    e.is_dir = ino && ino->type() == kTypeDir;
  }
  return e;
}

FileEntry Ext::entry(FileId parent, uint32_t n, std::string name, uint8_t type, bool deleted, RunBudget* budget) {
  FileEntry e;
  e.name = std::move(name);
  e.id = n;
  e.parent = parent;
  e.is_dir = type == 2;
  e.deleted = deleted;
  auto live = inode(n);
  if (!live) return e;
  auto rec = recovered_for(n, *live);
  const Inode& eff = rec ? rec->inode : *live;
  if (eff.mode != 0) e.is_dir = eff.type() == kTypeDir;
  e.mode = eff.mode;
  e.attributes = eff.flags;
  // A deleted inode's size says nothing of blocks since freed, but inline
  // data is still in the inode itself.
  e.size = (deleted && !rec && live->dtime != 0 && !live->inline_data()) ? 0 : eff.size;
  e.created = from_unix(eff.has_crtime ? eff.crtime : eff.ctime);
  e.modified = from_unix(eff.mtime);
  e.accessed = from_unix(eff.atime);
  if (eff.type() == kTypeLink) {
    std::vector<uint8_t> target;
    if (eff.fast_link()) {
      target.assign(eff.block.begin(), eff.block.begin() + static_cast<ptrdiff_t>(eff.size));
    } else {
      target.assign(static_cast<size_t>(std::min<uint64_t>(eff.size, 4096)), 0);
      auto got = read_inode_data(eff, 0, target);
      target.resize(got ? *got : 0);
    }
    e.link = util::utf8_str(target);
  }
  if (budget && !budget->open()) return e;
  Runs rs = rec ? rec->runs : runs(eff);
  const uint64_t bs = sb_.block_size;
  for (const Run& r : rs) {
    if (r.physical > UINT64_MAX / bs || r.count > UINT64_MAX / bs) continue;
    fs::append_run(e.runs, r.physical * bs, r.count * bs);
  }
  if (budget) budget->charge(e.runs);
  return e;
}

Result<size_t> Ext::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  auto live = inode(entry.id);
  if (!live) return fail(live.error());
  auto rec = recovered_for(entry.id, *live);
  if (!rec) return read_inode_data(*live, offset, buffer);
  if (!rec->runs.empty() || rec->lost_blocks == 0 || rec->inode.inline_data())
    return read_runs(rec->inode, rec->runs, offset, buffer);
  return fail(ErrorKind::Other, "every block of this deleted file is in use by other data now");
}

Result<Xattrs> Ext::xattrs(const FileEntry& entry) {
  auto live = inode(entry.id);
  if (!live) return fail(live.error());
  Inode ino = *live;
  if (auto rec = recovered_for(entry.id, *live)) {
    ino = rec->inode;
    if (ino.xattr_block != 0 && block_in_use(ino.xattr_block)) ino.xattr_block = 0;
  }
  ValueReader values = [this](uint32_t v, uint32_t size) -> std::optional<std::vector<uint8_t>> {
    auto vi = inode(v);
    if (!vi) return std::nullopt;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>({uint64_t(size), vi->size, kMaxXattrValue})));
    auto got = read_inode_data(*vi, 0, buf);
    if (!got) return std::nullopt;
    buf.resize(*got);
    return buf;
  };
  Xattrs out;
  Bytes raw(ino.raw);
  if (raw.size() > 132) {
    size_t start = 132 + le16(raw, 0x80);
    if (start <= raw.size() && le32(raw, start - 4) == kXattrMagic) parse_xattrs(bytes::sub(raw, start), 0, values, out);
  }
  if (ino.xattr_block != 0 && ino.xattr_block < sb_.block_count) {
    if (auto blk = read_block(ino.xattr_block); blk && le32(*blk, 0) == kXattrMagic)
      parse_xattrs(*blk, 32, values, out);
  }
  std::erase_if(out, [](const auto& kv) { return kv.first == "system.data"; });
  return out;
}

std::vector<FileEntry> Ext::metafiles() {
  std::vector<FileEntry> out;
  for (const auto& m : kMetaFiles) {
    if (m.inode >= sb_.first_inode) continue;
    auto ino = inode(m.inode);
    if (!ino || (ino->size == 0 && ino->mode == 0)) continue;
    out.push_back(entry(kMetafiles, m.inode, std::string(m.name), 1, false));
  }
  return out;
}

}  // namespace quorlin::fs::ext
