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
        slack(b, p + dir_record_min(len), p + rec, inode_count, visit);
      }
    } else if (rec >= dir_record_min(len)) {
      visit({ino, name, type, true});
      slack(b, p + dir_record_min(len), p + rec, inode_count, visit);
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
