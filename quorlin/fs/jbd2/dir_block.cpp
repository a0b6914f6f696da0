// The records of one ext directory block, walked once for both readers of
// directory blocks: the folder listing and the journal's name harvest.
#include <algorithm>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/jbd2/format.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::jbd2 {

namespace {

bool dot_name(Bytes name) {
  return (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
}

// Intact records left in the slack of the record [start, end).
void slack(Bytes b, size_t start, size_t end, uint32_t inode_count, const DirVisit& visit) {
  size_t c = start;
  while (c + 8 <= end) {
    const uint32_t ino = bytes::le32(b, c);
    const uint32_t rec = bytes::le16(b, c + 4);
    const uint32_t len = bytes::u8(b, c + 6);
    const uint8_t type = bytes::u8(b, c + 7);
    const Bytes name = bytes::sub(b, c + 8, len);
    const bool ok = rec % 4 == 0 && ino >= 1 && ino <= inode_count && len != 0 && rec >= len + 8 &&
                    c + 8 + len <= end && type <= 7 && clean_name(name);
    if (!ok) {
      c += 4;
      continue;
    }
    visit({ino, name, type, false});
    c += dir_record_min(len);
  }
}

// The index count and limit of an htree node at `at`: the limit is what
// the rest of the block holds in 8-byte entries, less a checksum tail.
bool index_header(Bytes b, size_t at) {
  const size_t room = (b.size() - at) / 8;
  const uint32_t limit = bytes::le16(b, at), count = bytes::le16(b, at + 2);
  return (limit == room || limit + 1 == room) && count >= 1 && count <= limit;
}

// The record at p holds an htree index rather than slack: the interior
// node's empty record over the whole block, or the ".." record of the
// index root, which covers the root's header and entries. Their hashes and
// block numbers would otherwise pass for deleted names.
bool holds_index(Bytes b, size_t p, uint64_t rec, uint32_t ino, uint32_t len) {
  const size_t size = b.size();
  if (p == 0 && ino == 0 && len == 0 && rec == size && size >= 16) return index_header(b, 8);
  // Root: "." (12 bytes), "..", then reserved zero u32, hash version,
  // info length 8, indirect levels, flags, and the entries from 32.
  if (p != 12 || p + rec != size || len != 2 || size < 40) return false;
  return bytes::le32(b, 24) == 0 && bytes::u8(b, 29) == 8 && index_header(b, 32);
}

}  // namespace

bool clean_name(Bytes name) {
  return std::none_of(name.begin(), name.end(), [](uint8_t c) { return c == 0 || c == '/'; });
}

bool walk_dir_block(Bytes b, uint32_t inode_count, DirRules rules, const DirVisit& visit) {
  const bool harvest = rules == DirRules::Harvest;
  const size_t size = b.size();
  bool any_live = false;
  for (size_t p = 0; p < size;) {
    if (size - p < 8) return !harvest;
    const uint32_t ino = bytes::le32(b, p);
    uint64_t rec = bytes::le16(b, p + 4);
    if (rec == 0xFFFF && size == 65536) rec = 65536;
    if (rec < 8 || rec > size - p || (harvest && rec % 4 != 0)) return !harvest;
    const uint32_t len = bytes::u8(b, p + 6);
    const uint8_t type = bytes::u8(b, p + 7);
    const Bytes name = bytes::sub(b, p + 8, len);
    if (harvest) {
      if (ino != 0) {
        if (ino > inode_count || len == 0 || type > 7 || dir_record_min(len) > rec || !clean_name(name)) return false;
        any_live = true;
        visit({ino, name, type, true});
        if (!holds_index(b, p, rec, ino, len)) slack(b, p + dir_record_min(len), p + rec, inode_count, visit);
      }
    } else if (rec >= dir_record_min(len)) {
      visit({ino, name, type, true});
      if (!holds_index(b, p, rec, ino, len)) slack(b, p + dir_record_min(len), p + rec, inode_count, visit);
    }
    p += rec;
  }
  return !harvest || any_live;
}

std::vector<DirName> harvest(Bytes b, uint32_t inode_count) {
  std::vector<DirName> out;
  const bool ok = walk_dir_block(b, inode_count, DirRules::Harvest, [&](const DirRecord& r) {
    if (!dot_name(r.name)) out.push_back({util::utf8_str(r.name), r.inode, r.on_chain, r.file_type});
  });
  if (!ok) return {};
  return out;
}

}  // namespace quorlin::fs::jbd2
