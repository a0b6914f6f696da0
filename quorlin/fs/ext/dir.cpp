// Directories, entries, file reading, extended attributes, special inodes.
#include <algorithm>
#include <set>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;
using bytes::le32;

namespace {

constexpr uint32_t min_rec(uint32_t len) { return (len + 11) & ~3u; }

bool clean_name(Bytes name) {
  return std::none_of(name.begin(), name.end(), [](uint8_t c) { return c == 0 || c == '/'; });
}

std::optional<Time> unix_time(uint32_t t) {
  if (t == 0) return std::nullopt;
  return Time{static_cast<int64_t>(t), 0};
}

struct MetaFile {
  uint32_t inode;
  std::string_view name;
};

constexpr MetaFile kMetaFiles[] = {
    {1, "$BadBlocks"},   {3, "$UserQuota"},    {4, "$GroupQuota"},    {5, "$BootLoader"},    {6, "$UndeleteDir"},
    {7, "$ResizeInode"}, {8, "$Journal"},      {9, "$ExcludeInode"},  {10, "$ReplicaInode"},
};

}  // namespace

void Ext::parse_dir_block(Bytes b, FileId dir, std::vector<FileEntry>& out, bool full) {
  const size_t len = b.size();
  if (len <= 7) return;
  auto emit = [&](uint32_t ino, Bytes name, uint8_t type, bool deleted) {
    std::string text = util::utf8_str(name);
    out.push_back(full ? entry(dir, ino, std::move(text), type, deleted)
                       : light_entry(dir, ino, std::move(text), type, deleted));
  };
  size_t p = 0;
  for (;;) {
    uint64_t r = le16(b, p + 4);
    if (r == 0xFFFF && len == 65536) r = 65536;
    if (r < 8 || p + r > len) return;
    uint32_t L = bytes::u8(b, p + 6);
    uint32_t m = min_rec(L);
    if (r >= m) {
      Bytes name = bytes::sub(b, p + 8, L);
      bool dots = (L == 1 && name[0] == '.') || (L == 2 && name[0] == '.' && name[1] == '.');
      uint32_t ino = le32(b, p);
      if (L != 0 && !dots && clean_name(name)) emit(ino, name, bytes::u8(b, p + 7), ino == 0);
      // Slack: intact records that an earlier deletion merged into this one.
      size_t end = p + r;
      size_t c = p + m;
      while (c + 8 <= end) {
        uint32_t ci = le32(b, c);
        uint32_t cr = le16(b, c + 4);
        uint32_t cl = bytes::u8(b, c + 6);
        uint8_t ct = bytes::u8(b, c + 7);
        Bytes cn = bytes::sub(b, c + 8, cl);
        bool ok = ci != 0 && ci <= sb_.inode_count && cr >= cl + 8 && cr % 4 == 0 && cl != 0 && c + 8 + cl <= end &&
                  ct <= 7 && clean_name(cn);
        if (!ok) {
          c += 4;
          continue;
        }
        emit(ci, cn, ct, true);
        c += min_rec(cl);
      }
    }
    if (p + r + 8 > len) return;
    p += r;
  }
}

void drop_slack_copies(std::vector<FileEntry>& out) {
  std::set<std::pair<uint64_t, std::string>> live, dead;
  for (const auto& e : out)
    if (!e.deleted) live.emplace(e.id, e.name);
  std::erase_if(out, [&](const FileEntry& e) {
    if (!e.deleted) return false;
    std::pair<uint64_t, std::string> k{e.id, e.name};
    return live.contains(k) || !dead.insert(std::move(k)).second;
  });
}

Result<std::vector<FileEntry>> Ext::list_with(FileId d, bool full) {
  auto live = inode(d);
  if (!live) return std::unexpected(live.error());
  auto rec = recovered_for(d, *live);
  const Inode& eff = rec ? rec->inode : *live;
  if (eff.type() != kTypeDir) return fail(ErrorKind::InvalidInput, "not a directory");
  std::vector<FileEntry> out;
  if (eff.inline_data()) {
    auto data = inline_data(eff);
    Bytes all(data);
    parse_dir_block(bytes::sub(all, 4, 56), d, out, full);
    if (data.size() > 60) parse_dir_block(bytes::sub(all, 60), d, out, full);
    return out;
  }
  Runs blocks = rec ? rec->runs : runs(eff);
  uint64_t seen = 0;
  for (const Run& r : blocks) {
    uint64_t last = r.count == 0 ? r.physical : (r.physical > UINT64_MAX - (r.count - 1) ? UINT64_MAX : r.physical + r.count - 1);
    for (uint64_t b = r.physical; b <= last && seen < kMaxDirBlocks; ++b) {
      if (r.count == 0) break;
      if (b >= sb_.block_count) break;
      ++seen;
      if (auto blk = read_block(b)) parse_dir_block(*blk, d, out, full);
      if (b == UINT64_MAX) break;
    }
  }
  drop_slack_copies(out);
  std::unordered_set<uint64_t> listed;
  for (const auto& e : out) listed.insert(e.id);
  const Runs& jruns = rec ? rec->journal_runs : blocks;
  for (auto& [name, n, type] : journal_entries(d, jruns, listed))
    out.push_back(full ? entry(d, n, std::move(name), type, true) : light_entry(d, n, std::move(name), type, true));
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

FileEntry Ext::entry(FileId parent, uint32_t n, std::string name, uint8_t type, bool deleted) {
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
  e.size = (deleted && !rec && live->dtime != 0) ? 0 : eff.size;
  e.created = unix_time(eff.has_crtime ? eff.crtime : eff.ctime);
  e.modified = unix_time(eff.mtime);
  e.accessed = unix_time(eff.atime);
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
  Runs rs = rec ? rec->runs : runs(eff);
  const uint64_t bs = sb_.block_size;
  for (const Run& r : rs) {
    if (r.physical > UINT64_MAX / bs || r.count > UINT64_MAX / bs) continue;
    fs::append_run(e.runs, r.physical * bs, r.count * bs);
  }
  return e;
}

Result<size_t> Ext::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  auto live = inode(entry.id);
  if (!live) return std::unexpected(live.error());
  auto rec = recovered_for(entry.id, *live);
  if (!rec) return read_inode_data(*live, offset, buffer);
  if (!rec->runs.empty() || rec->lost_blocks == 0 || rec->inode.inline_data())
    return read_runs(rec->inode, rec->runs, offset, buffer);
  return fail(ErrorKind::Other, "every block of this deleted file is in use by other data now");
}

Result<Xattrs> Ext::xattrs(const FileEntry& entry) {
  auto live = inode(entry.id);
  if (!live) return std::unexpected(live.error());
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
    out.push_back(entry(kMetaParent, m.inode, std::string(m.name), 1, false));
  }
  return out;
}

}  // namespace quorlin::fs::ext
