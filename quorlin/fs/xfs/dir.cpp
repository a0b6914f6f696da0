// Directories: the inline (shortform) form and the data blocks of block,
// leaf, node and B+tree directories, with the names of deleted entries
// still legible in the free regions of those blocks.
#include <algorithm>
#include <optional>

#include "quorlin/arith.hpp"
#include "quorlin/fs/xfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::xfs {

namespace {

bool name_ok(Bytes name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](uint8_t c) { return c == '/' || c == 0; });
}

// The directory file-type byte that goes with an inode's mode (0: none).
uint8_t ftype_of_mode(uint16_t mode) {
  switch (mode & kTypeMask) {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0x2000: return 3;
    case 0x6000: return 4;
    case 0x1000: return 5;
    case 0xC000: return 6;
    case 0xA000: return 7;
    default: return 0;
  }
}

bool dot_name(Bytes name) {
  return (name.size() == 1 && name[0] == '.') || (name.size() == 2 && name[0] == '.' && name[1] == '.');
}

struct BlockKind {
  const char* magic;
  uint64_t header;
  bool single;  // a single-block directory, with its leaf entries and tail
};

constexpr BlockKind kBlockKinds[] = {
    {"XD2D", 16, false},
    {"XDD3", 64, false},
    {"XD2B", 16, true},
    {"XDB3", 64, true},
};

}  // namespace

// Each entry's inode is read once, for its fields and its runs alike. Runs
// are worked out only while the listing's budget lasts: names of one inode
// would otherwise each hold a copy of its extent map.
FileEntry Xfs::dir_entry(Listing& l, uint64_t parent, uint64_t ino, Bytes name, uint8_t ftype, bool deleted) const {
  FileEntry e;
  e.name = util::utf8_str(name);
  e.id = ino;
  e.parent = parent;
  e.deleted = deleted;
  if (l.full) {
    e.is_dir = ftype == 2;
    auto n = inode(ino, &l.inodes);
    // A deleted name whose type byte disagrees with the inode in use there
    // names an inode given since to another file: the entry keeps only
    // what the name says, and is no way into that other file's folder.
    const bool other = n && deleted && ftype != 0 && g_.ftype && n->mode != 0 && ftype_of_mode(n->mode) != ftype;
    const bool own = n && !other;
    if (own) fill(e, *n, false);
    if (l.budget && l.budget->open()) {
      if (own) add_runs(e, *n);
      l.budget->charge(e.runs);
    }
  } else if (ftype != 0 && g_.ftype) {
    e.is_dir = ftype == 2;
  } else {
    auto n = inode(ino, &l.inodes);
    e.is_dir = n && n->type() == kTypeDir;
  }
  return e;
}

void Xfs::scan_free_region(Bytes block, uint64_t start, uint64_t end, uint64_t dir, Listing& l,
                           std::vector<FileEntry>& out) const {
  uint64_t t = g_.ftype ? 1 : 0;
  for (uint64_t j = start; j + 16 <= end;) {
    uint64_t ino = bytes::be64(block, j);
    // The region's own marker overwrites the top of the first entry's
    // inode number.
    if ((ino >> 48) == 0xFFFF) ino &= 0xFFFFFFFF;
    uint64_t len = bytes::u8(block, j + 8);
    uint64_t size = (len + 18 + t) & ~uint64_t(7);
    // An entry's tag is its own offset; an entry removed after the one
    // before it was merged into that one's free region, whose end tag it
    // then held: the region's start.
    const bool fits = len != 0 && j + size <= end;
    const uint64_t tag = fits ? bytes::be16(block, j + size - 2) : 0;
    if (fits && (tag == j || tag == start)) {
      Bytes name = bytes::sub(block, j + 9, len);
      if (name_ok(name) && ino != 0 && g_.inode_offset(ino)) {
        uint8_t ft = g_.ftype ? bytes::u8(block, j + 9 + len) : 0;
        out.push_back(dir_entry(l, dir, ino, name, ft, true));
        j += size;
        continue;
      }
    }
    j += 8;
  }
}

void Xfs::scan_dir_block(Bytes block, uint64_t dir, Listing& l, std::vector<FileEntry>& out) const {
  uint64_t dbs = block.size();
  const BlockKind* kind = nullptr;
  for (const BlockKind& k : kBlockKinds)
    if (magic_is(block, k.magic)) kind = &k;
  if (!kind) return;  // leaf, node and free-index blocks hold no names
  uint64_t end = dbs;
  if (kind->single) {
    uint64_t leaves = bytes::be32(block, dbs - 8);
    if (leaves * 8 > dbs - 8) return;
    end = dbs - 8 - leaves * 8;
  }
  uint64_t t = g_.ftype ? 1 : 0;
  for (uint64_t pos = kind->header; pos + 16 <= end;) {
    if (bytes::be16(block, pos) == 0xFFFF) {
      uint64_t len = bytes::be16(block, pos + 2);
      if (len < 8 || len % 8 != 0 || pos + len > end) return;
      if (len >= 16) scan_free_region(block, pos, pos + len, dir, l, out);
      pos += len;
      continue;
    }
    uint64_t len = bytes::u8(block, pos + 8);
    uint64_t size = (len + 18 + t) & ~uint64_t(7);
    if (len == 0 || pos + size > end) return;
    Bytes name = bytes::sub(block, pos + 9, len);
    if (!dot_name(name) && name_ok(name)) {
      uint8_t ft = g_.ftype ? bytes::u8(block, pos + 9 + len) : 0;
      out.push_back(dir_entry(l, dir, bytes::be64(block, pos), name, ft, false));
    }
    pos += size;
  }
}

Result<std::vector<FileEntry>> Xfs::list_with(uint64_t dir, bool full, RunBudget* budget) const {
  auto ino = inode(dir);
  if (!ino) return std::unexpected(ino.error());
  if (ino->type() != kTypeDir) return fail(ErrorKind::InvalidInput, "not a directory");
  Listing l{full, ReadWindow(*dev_, g_.inode_window()), budget};
  std::vector<FileEntry> out;
  if (ino->dformat == kFmtLocal) {
    Bytes fork = ino->dfork();
    uint64_t usable = std::min<uint64_t>(ino->size, fork.size());
    uint64_t count = bytes::u8(fork, 0);
    if (usable <= 5 || count == 0) return out;
    uint64_t width = bytes::u8(fork, 1) != 0 ? 8 : 4;
    uint64_t t = g_.ftype ? 1 : 0;
    uint64_t pos = 2 + width;
    for (uint64_t k = 0; k < count && pos < usable; ++k) {
      uint64_t len = bytes::u8(fork, pos);
      uint64_t size = 3 + len + t + width;
      if (pos + size > usable) break;
      Bytes name = bytes::sub(fork, pos + 3, len);
      uint8_t ft = t ? bytes::u8(fork, pos + 3 + len) : 0;
      uint64_t n = width == 8 ? bytes::be64(fork, pos + 3 + len + t) : bytes::be32(fork, pos + 3 + len + t);
      if (name_ok(name)) out.push_back(dir_entry(l, dir, n, name, ft, false));
      pos += size;
    }
    return out;
  }
  Runs runs = this->runs(*ino, false);
  uint64_t bs = g_.block_size, dbs = g_.dir_block();
  uint64_t limit = arith::div_ceil(std::min(ino->size, kDirLeafOffset), bs);
  // Runs come sorted by file block, so the directory blocks they meet come
  // in ascending order: one high-water mark tells which were done, with no
  // set that a hostile map could grow.
  std::optional<uint64_t> done;
  for (const Run& r : runs) {
    if (r.file_block >= limit) continue;
    uint64_t last = std::min(arith::sat_add(r.file_block, r.count), limit) - 1;
    uint64_t from = r.file_block * bs / dbs;
    if (done) from = std::max(from, *done + 1);
    for (uint64_t idx = from; idx <= last * bs / dbs; ++idx) {
      done = idx;
      auto block = gather(runs, idx * dbs, dbs);
      if (block) scan_dir_block(*block, dir, l, out);
    }
  }
  return out;
}

}  // namespace quorlin::fs::xfs
