// Records of a volume's file-system tree: inodes, attributes, folder
// listings and entries.
#include <fmt/format.h>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::apfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

enum : uint8_t { kRecInode = 3, kRecXattr = 4, kRecSibling = 5, kRecDirent = 9 };

std::string text(Bytes b) { return util::utf8_str(b); }

std::optional<Time> ns_time(uint64_t v) {
  if (v == 0) return std::nullopt;
  return Time{int64_t(v / 1'000'000'000), uint32_t(v % 1'000'000'000)};
}

const Data* find_attr(const std::vector<std::pair<std::string, Data>>& attrs, std::string_view name) {
  for (const auto& [n, d] : attrs)
    if (n == name) return &d;
  return nullptr;
}

}  // namespace

std::vector<Record> Apfs::recs(size_t row, uint8_t c, uint64_t id) const {
  if (c == 255) {
    if (!raw_ready_.load(std::memory_order_acquire) || row >= raw_.size()) return {};
    auto it = raw_[row].find(id);
    return it == raw_[row].end() ? std::vector<Record>{} : it->second;
  }
  if (row >= meta_.rows.size()) return {};
  const Vol& v = meta_.rows[row];
  if (v.locked()) return {};
  const Ctx* ctx = nullptr;
  if (c == 0) ctx = v.ctx ? &*v.ctx : nullptr;
  else if (c <= v.older.size()) ctx = &v.older[c - 1];
  if (!ctx) return {};
  return rd().records(*ctx, id);
}

std::optional<Inode> inode(const std::vector<Record>& records) {
  for (const auto& [k, v] : records) {
    if (key_type(k) != kRecInode) continue;
    if (v.size() < 92) return std::nullopt;
    Bytes b = v;
    Inode in;
    in.parent = le64(b, 0);
    in.private_id = le64(b, 8);
    in.created = le64(b, 16);
    in.modified = le64(b, 24);
    in.accessed = le64(b, 40);
    in.flags = le32(b, 68);
    in.mode = le16(b, 80);
    uint16_t n = le16(b, 92);
    if (b.size() >= 96 && n != 0) {
      uint64_t pos = 96 + 4 * uint64_t(n);
      for (uint64_t j = 0; j < n && 96 + 4 * j + 4 <= b.size(); ++j) {
        uint8_t type = b[96 + 4 * j];
        uint16_t size = le16(b, 96 + 4 * j + 2);
        if (!bytes::fits(b, pos, size)) break;
        if (type == 4) in.name = text(b.subspan(pos, size));
        else if (type == 8 && size >= 8) in.size = le64(b, pos);
        pos += (uint64_t(size) + 7) / 8 * 8;
      }
    }
    return in;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Data>> xattrs_of(const std::vector<Record>& records) {
  std::vector<std::pair<std::string, Data>> out;
  for (const auto& [k, v] : records) {
    if (key_type(k) != kRecXattr || k.size() < 10 || v.size() < 4) continue;
    uint16_t L = le16(k, 8);
    if (k.size() < 10u + L) continue;
    std::string name = text(Bytes(k).subspan(10, L));
    uint16_t D = le16(v, 2);
    if (v.size() < 4u + D) continue;
    Data d;
    if (D >= 16 && (le16(v, 0) & 1)) {
      d.stream = le64(v, 4);
      d.stream_size = le64(v, 12);
    } else {
      d.inline_bytes.assign(v.begin() + 4, v.begin() + 4 + D);
    }
    out.emplace_back(std::move(name), std::move(d));
  }
  return out;
}

std::optional<FileEntry> Apfs::entry(size_t row, uint8_t c, uint64_t id, std::optional<std::string> name,
                                     std::optional<FileId> parent) const {
  auto records = recs(row, c, id);
  auto in = inode(records);
  if (!in) return std::nullopt;
  auto fid = pack_id(row, c, id);
  if (!fid) return std::nullopt;
  auto attrs = xattrs_of(records);
  FileEntry e;
  e.size = in->size;
  if (in->flags & 0x20)
    if (auto h = decmpfs(row, c, attrs)) e.size = h->size;
  if ((in->mode & 0xF000) == 0xA000)
    if (const Data* d = find_attr(attrs, "com.apple.fs.symlink"))
      if (auto got = data_vec(row, c, *d)) e.link = text(*got);
  e.is_dir = (in->mode & 0xF000) == 0x4000;
  if (!e.is_dir)
    for (const auto& x : extents(row, c, in->private_id))
      if (x.physical != 0) e.runs.push_back({arith::sat_mul<uint64_t>(x.physical, meta_.block_size), x.length});
  if (const Data* fork = find_attr(attrs, "com.apple.ResourceFork"); fork && !(in->flags & 0x20))
    e.streams.emplace_back("rsrc", fork->size());
  std::optional<std::string> sibling;
  for (const auto& [k, v] : records) {
    if (key_type(k) != kRecSibling || v.size() < 10) continue;
    uint16_t len = le16(v, 8);
    if (v.size() >= 10u + len) sibling = text(Bytes(v).subspan(10, len));
    break;
  }
  if (name) e.name = std::move(*name);
  else if (in->name) e.name = *in->name;
  else if (sibling) e.name = *sibling;
  else e.name = std::to_string(id);
  e.created = ns_time(in->created);
  e.modified = ns_time(in->modified);
  e.accessed = ns_time(in->accessed);
  e.id = *fid;
  if (parent) e.parent = *parent;
  else e.parent = pack_id(row, c, in->parent).value_or(0);
  e.mode = in->mode;
  e.attributes = in->flags;
  e.deleted = c != 0;
  return e;
}

Result<std::vector<FileEntry>> Apfs::list(FileId folder) {
  std::vector<FileEntry> out;
  if (folder == 0) {
    for (size_t r = 0; r < meta_.rows.size(); ++r) {
      auto id = pack_id(r, 0, 2);
      if (!id) break;
      FileEntry e;
      e.name = meta_.rows[r].name.empty() ? fmt::format("Volume {}", r + 1) : meta_.rows[r].name;
      e.id = *id;
      e.mode = 040755;
      e.is_dir = true;
      out.push_back(std::move(e));
    }
    return out;
  }
  auto parts = unpack_id(folder);
  if (!parts || parts->row >= meta_.rows.size()) return fail(ErrorKind::NotFound, "no such volume");
  size_t row = parts->row;
  uint8_t c = parts->context;
  RunBudget budget;
  for (const auto& [k, v] : recs(row, c, parts->object)) {
    if (key_type(k) != kRecDirent || v.size() < 18) continue;
    size_t K = k.size(), start;
    if (K < 12) {
      if (K < 10 || K != 10u + le16(k, 8)) continue;
      start = 10;
    } else if (K == 12u + (le16(k, 8) & 0x3FF)) {
      start = 12;
    } else if (K == 10u + le16(k, 8)) {
      start = 10;
    } else {
      continue;
    }
    std::string name = text(Bytes(k).subspan(start));
    uint64_t fid = le64(v, 0);
    bool is_folder = (v[16] & 0xF) == 4;
    if (auto e = entry(row, c, fid, name, folder)) {
      out.push_back(std::move(*e));
      budget.charge(out.back().runs);
      continue;
    }
    auto id = pack_id(row, c, fid);
    if (!id) continue;
    FileEntry e;
    e.name = std::move(name);
    e.id = *id;
    e.parent = folder;
    e.is_dir = is_folder;
    e.deleted = c != 0;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> Apfs::xattrs(const FileEntry& entry) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  auto parts = unpack_id(entry.id);
  if (!parts) return out;
  for (auto& [name, d] : xattrs_of(recs(parts->row, parts->context, parts->object))) {
    auto got = data_vec(parts->row, parts->context, d);
    if (!got) return fail(got.error());
    out.emplace_back(std::move(name), std::move(*got));
  }
  return out;
}

Result<size_t> Apfs::read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                                 std::span<uint8_t> buffer) {
  auto parts = unpack_id(entry.id);
  if (parts && stream == "rsrc") {
    auto attrs = xattrs_of(recs(parts->row, parts->context, parts->object));
    if (const Data* fork = find_attr(attrs, "com.apple.ResourceFork"))
      return read_data(parts->row, parts->context, *fork, offset, buffer);
  }
  return fail(ErrorKind::NotFound, "no such stream");
}

}  // namespace quorlin::fs::apfs
