// Item parsers: inodes, directory entries and name references.
#include "quorlin/bytes.hpp"
#include "quorlin/fs/btrfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::btrfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

std::optional<Time> stamp(Bytes b, size_t at) {
  const int64_t secs = bytes::le64s(b, at);
  uint32_t nanos = le32(b, at + 8);
  if (secs == 0 && nanos == 0) return std::nullopt;
  nanos = std::min<uint32_t>(nanos, 999'999'999);
  return Time{secs, nanos};
}

// UTF-8 with invalid sequences replaced; embedded zero bytes are kept out
// of the name by ending it there.
std::string name_text(Bytes b) { return util::utf8_str(b); }

}  // namespace

std::optional<Inode> Inode::parse(Bytes b) {
  if (b.size() < 160) return std::nullopt;
  Inode i;
  i.generation = le64(b, 0);
  i.size = le64(b, 16);
  i.mode = le32(b, 52);
  i.flags = le64(b, 64);
  i.atime = stamp(b, 112);
  i.ctime = stamp(b, 124);
  i.mtime = stamp(b, 136);
  i.otime = stamp(b, 148);
  return i;
}

std::vector<DirEntry> dir_items(Bytes data) {
  std::vector<DirEntry> out;
  if (data.size() <= 29) return out;
  size_t p = 0;
  for (;;) {
    const size_t data_len = le16(data, p + 25), name_len = le16(data, p + 27);
    if (name_len == 0 || p + 30 + name_len + data_len > data.size()) break;
    DirEntry e;
    e.location = Key::at(data, p);
    e.file_type = data[p + 29];
    e.name = data.subspan(p + 30, name_len);
    e.data = data.subspan(p + 30 + name_len, data_len);
    out.push_back(e);
    p += 30 + name_len + data_len;
    if (data.size() - p < 30) break;
  }
  return out;
}

std::vector<std::pair<uint64_t, std::string>> ref_names(const Key& key, Bytes data) {
  std::vector<std::pair<uint64_t, std::string>> out;
  const bool ref = key.type == kInodeRef;
  const size_t head = ref ? 10 : 18;
  if (data.size() < head) return out;
  for (size_t p = 0;;) {
    const size_t len = le16(data, p + head - 2);
    if (p + head + len > data.size()) break;
    out.emplace_back(ref ? key.offset : le64(data, p), name_text(data.subspan(p + head, len)));
    p += head + len;
    if (data.size() - p < head) break;
  }
  return out;
}

Ident split_id(FileId id) {
  Ident i;
  i.root = uint8_t(id >> 60);
  const uint64_t index = (id >> 40) & 0xFFFFF;
  i.tree = index == 0 ? 5 : index + 255;
  i.objectid = id & kObjMask;
  return i;
}

std::optional<uint64_t> subvol_index(uint64_t tree) {
  if (tree == 5) return 0;
  if (tree < 256) return std::nullopt;
  return tree - 255;
}

std::optional<FileId> make_id(uint8_t r, uint64_t tree, uint64_t objectid) {
  auto index = subvol_index(tree);
  if (!index || *index >= (1u << 20) || objectid > kObjMask || r > kRawIndex) return std::nullopt;
  return objectid | uint64_t(r) << 60 | *index << 40;
}

}  // namespace quorlin::fs::btrfs
