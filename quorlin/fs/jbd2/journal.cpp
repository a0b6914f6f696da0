#include <algorithm>

#include <fmt/format.h>

#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/jbd2/format.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::jbd2 {

using bytes::be32;

namespace {

constexpr uint32_t kDescriptor = 1;
constexpr uint32_t kCommit = 2;
constexpr uint32_t kSuperV1 = 3;
constexpr uint32_t kSuperV2 = 4;
constexpr uint32_t kRevokeBlock = 5;
constexpr size_t kBatch = 256;

uint32_t crc(uint32_t seed, Bytes b) { return checksum::crc32c(b, seed, false); }

}  // namespace

uint32_t le32(Bytes b, size_t pos) { return bytes::le32(b, pos); }

bool Journal::csum() const { return has(kCsumV2) || has(kCsumV3); }

size_t Journal::tag_size() const {
  if (has(kCsumV3)) return 16;
  size_t s = 8;
  if (has(k64Bit)) s += 4;
  if (has(kCsumV2)) s += 2;
  return s;
}

bool Journal::block_csum_ok(Bytes block, size_t off) const {
  if (!csum()) return true;
  if (!bytes::fits(block, off, 4)) return false;
  std::vector<uint8_t> copy(block.begin(), block.end());
  std::fill_n(copy.begin() + off, 4, 0);
  return crc(csum_seed, copy) == be32(block, off);
}

std::optional<std::vector<Tag>> Journal::tags(Bytes block) const {
  if (csum() && !block_csum_ok(block, block.size() - 4)) return std::nullopt;
  size_t usable = block.size() - (csum() ? 4 : 0);
  size_t ts = tag_size();
  std::vector<Tag> out;
  size_t p = 12;
  while (p + ts <= usable) {
    Tag t;
    if (has(kCsumV3)) {
      t.block = be32(block, p);
      t.flags = be32(block, p + 4);
      if (has(k64Bit)) t.block |= uint64_t(be32(block, p + 8)) << 32;
      t.checksum = be32(block, p + 12);
    } else {
      t.block = be32(block, p);
      t.checksum = bytes::be16(block, p + 4);
      t.flags = bytes::be16(block, p + 6);
      if (has(k64Bit)) t.block |= uint64_t(be32(block, p + 8)) << 32;
    }
    out.push_back(t);
    if (t.flags & kTagLast) break;
    p += ts;
    if (!(t.flags & kTagSameUuid)) p += 16;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<uint64_t>> Journal::revokes(Bytes block) const {
  size_t rs = has(k64Bit) ? 8 : 4;
  uint64_t usable = block.size() - (csum() ? 4 : 0);
  uint64_t count = be32(block, 12);
  if (count < 16 || count > usable || (count - 16) % rs != 0) return std::nullopt;
  if (csum() && !block_csum_ok(block, block.size() - 4)) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve((count - 16) / rs);
  for (uint64_t p = 16; p < count; p += rs) out.push_back(rs == 8 ? bytes::be64(block, p) : be32(block, p));
  return out;
}

bool Journal::data_csum_ok(const Tag& t, uint32_t seq, Bytes block) const {
  if (!csum()) return true;
  uint8_t s[4];
  bytes::put_be32(s, 0, seq);
  uint32_t c = crc(crc(csum_seed, s), block);
  if (has(kCsumV3)) return c == t.checksum;
  return (c & 0xFFFF) == (t.checksum & 0xFFFF);
}

Result<Journal> Journal::open(const ReadFn& read, uint32_t block_size, uint64_t length,
                                                  uint32_t inode_count, const Progress& progress) {
  auto sb = read(0, 1);
  if (!sb) return fail(ErrorKind::InvalidData, "journal superblock unreadable");
  Bytes b(*sb);
  if (b.size() < 1024 || be32(b, 0) != kMagic) return fail(ErrorKind::InvalidData, "no journal superblock");
  uint32_t type = be32(b, 4);
  if (type != kSuperV1 && type != kSuperV2) return fail(ErrorKind::InvalidData, fmt::format("journal superblock of unknown type {}", type));
  uint32_t jbs = be32(b, 12);
  if (jbs != block_size)
    return fail(ErrorKind::InvalidData, fmt::format("journal block size {} differs from the file system's {}", jbs, block_size));
  Journal j;
  j.block_size = block_size;
  j.sequence = be32(b, 24);
  j.first = be32(b, 20);
  uint8_t uuid[16] = {};
  uint64_t fc = 0;
  if (type == kSuperV2) {
    j.incompat = be32(b, 40);
    if (uint32_t unknown = j.incompat & 0xFFFFFFC0u)
      return fail(ErrorKind::InvalidData, fmt::format("journal has unknown incompatible features {:x}", unknown));
    std::copy_n(b.begin() + 48, 16, uuid);
    if (j.has(kFastCommit)) fc = be32(b, 84) ? be32(b, 84) : 256;
  }
  j.end = std::min<uint64_t>(length, be32(b, 16));
  if (fc && fc < j.end && j.end - fc > j.first) j.end -= fc;
  if (j.first == 0 || j.end <= j.first) return fail(ErrorKind::InvalidData, "journal log area is empty or invalid");
  j.csum_seed = crc(0xFFFFFFFFu, uuid);
  if (auto r = j.scan(read, inode_count, progress); !r) return fail(r.error());
  return j;
}

// Batched reading of the log area by position.
struct Journal::Walk {
  const Journal& j;
  const ReadFn& read;
  uint64_t n;
  uint64_t batch_first = 0;
  uint64_t batch_count = 0;
  std::vector<uint8_t> batch;
  // The blocks of the last batch that failed, read one by one: asking for
  // the whole batch again at each of them would read (and fill a buffer of)
  // up to 256 blocks per step across a damaged stretch of the log.
  uint64_t failed_first = 0;
  uint64_t failed_count = 0;

  std::optional<std::vector<uint8_t>> block(uint64_t i) {
    uint64_t pos = i % n;
    uint64_t jb = j.first + pos;
    if (batch_count == 0 || jb < batch_first || jb >= batch_first + batch_count) {
      batch_count = 0;
      const bool in_failed = jb >= failed_first && jb - failed_first < failed_count;
      uint64_t want = in_failed ? 1 : std::min<uint64_t>(n - pos, kBatch);
      auto got = read(jb, want);
      if ((!got || got->size() != want * j.block_size) && want > 1) {
        failed_first = jb;
        failed_count = want;
        want = 1;
        got = read(jb, 1);
      }
      if (!got || got->size() != want * j.block_size) return std::nullopt;
      batch = std::move(*got);
      batch_first = jb;
      batch_count = want;
    }
    auto at = batch.begin() + static_cast<ptrdiff_t>((jb - batch_first) * j.block_size);
    return std::vector<uint8_t>(at, at + static_cast<ptrdiff_t>(j.block_size));
  }
};

void Journal::commit(Open& tx, uint64_t& committed) {
  for (const auto& c : tx.copies) by_fs_block[c.fs_block].push_back({c.journal_block, tx.sequence, c.escaped});
  committed += tx.copies.size();
  for (auto& rec : tx.names) {
    auto idx = static_cast<uint32_t>(names.size());
    by_inode[rec.inode].push_back(idx);
    by_block[rec.dir_block].push_back(idx);
    names.push_back(std::move(rec));
  }
}

void Journal::order_copies() {
  for (auto& [blk, list] : by_fs_block) {
    std::stable_sort(list.begin(), list.end(),
                     [&](const Copy& a, const Copy& b) { return age_key(a.sequence) > age_key(b.sequence); });
    auto last = std::unique(list.begin(), list.end(),
                            [](const Copy& a, const Copy& b) { return a.sequence == b.sequence; });
    list.erase(last, list.end());
  }
}

Result<void> Journal::scan(const ReadFn& read, uint32_t inode_count, const Progress& progress) {
  const uint64_t n = end - first;
  Walk w{*this, read, n, 0, 0, {}};
  std::optional<Open> tx;
  uint64_t committed = 0;
  uint64_t counter = 0;
  auto is_log = [](Bytes b) { return b.size() >= 16 && be32(b, 0) == kMagic; };
  for (uint64_t i = 0;; ++i) {
    ++counter;
    if (counter > 4 * n + 16 || i >= 2 * n || (!tx && i >= n)) break;
    if (counter % 1024 == 0 && progress && !progress(std::min(i, n), n)) return fail(ErrorKind::Interrupted, "cancelled");
    auto blk = w.block(i);
    if (!tx) {
      if (!blk || !is_log(*blk)) continue;
      uint32_t type = be32(*blk, 4);
      if (type == kDescriptor) {
        if (auto t = tags(*blk)) {
          tx.emplace();
          tx->pending_tags.assign(t->begin(), t->end());
        }
      } else if (type == kRevokeBlock) {
        if (auto r = revokes(*blk)) {
          tx.emplace();
          tx->revokes = std::move(*r);
        }
      }
      if (tx) {
        tx->sequence = be32(*blk, 8);
        tx->start_step = i;
      }
      continue;
    }
    if (!tx->pending_tags.empty()) {
      Tag t = tx->pending_tags.front();
      tx->pending_tags.pop_front();
      if (!blk || !data_csum_ok(t, tx->sequence, *blk)) continue;
      uint64_t jb = first + i % n;
      tx->copies.push_back({t.block, jb, (t.flags & kTagEscaped) != 0});
      if (t.flags & kTagEscaped) bytes::put_be32(*blk, 0, kMagic);
      if (names.size() + tx->names.size() < kMaxNames) {
        for (auto& d : harvest(*blk, inode_count)) {
          if (names.size() + tx->names.size() >= kMaxNames) break;
          tx->names.push_back({std::move(d.name), t.block, tx->sequence, d.inode, d.live, d.file_type});
        }
      }
      continue;
    }
    bool ok = blk && is_log(*blk) && be32(*blk, 8) == tx->sequence;
    uint32_t type = ok ? be32(*blk, 4) : 0;
    if (ok && type == kDescriptor) {
      if (auto t = tags(*blk)) {
        tx->pending_tags.insert(tx->pending_tags.end(), t->begin(), t->end());
        continue;
      }
    } else if (ok && type == kRevokeBlock) {
      if (auto r = revokes(*blk)) {
        tx->revokes.insert(tx->revokes.end(), r->begin(), r->end());
        continue;
      }
    } else if (ok && type == kCommit && block_csum_ok(*blk, 16)) {
      if (committed + tx->copies.size() > kMaxCopies) {
        tx.reset();
        break;
      }
      commit(*tx, committed);
      tx.reset();
      continue;
    }
    // Not what the transaction needs next: drop it and look again from the
    // block after the one that opened it.
    i = tx->start_step;
    tx.reset();
  }
  order_copies();
  return {};
}

const std::vector<Copy>& Journal::copies(uint64_t block) const {
  static const std::vector<Copy> kNone;
  auto it = by_fs_block.find(block);
  return it == by_fs_block.end() ? kNone : it->second;
}

std::optional<std::vector<uint8_t>> Journal::read_copy(const Copy& c, const ReadFn& read) const {
  auto b = read(c.journal_block, 1);
  if (!b || b->size() != block_size) return std::nullopt;
  if (c.escaped) bytes::put_be32(*b, 0, kMagic);
  return b;
}

const NameRec* Journal::best_name(uint32_t inode) const {
  auto it = by_inode.find(inode);
  if (it == by_inode.end() || it->second.empty()) return nullptr;
  const NameRec* cur = &names[it->second.front()];
  for (size_t k = 1; k < it->second.size(); ++k) {
    const NameRec& r = names[it->second[k]];
    int32_t a = age_key(cur->sequence), b = age_key(r.sequence);
    if (a > b || (a == b && cur->live && !r.live)) continue;
    cur = &r;
  }
  return cur;
}

}  // namespace quorlin::fs::jbd2
