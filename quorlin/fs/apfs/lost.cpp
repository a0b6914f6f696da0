// Lost files: objects that older checkpoints still describe, and records of
// file-system tree leaves left in free space.
#include <algorithm>
#include <set>
#include <tuple>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"

namespace quorlin::fs::apfs {

using bytes::le32;

namespace {

constexpr size_t kMaxCandidates = 65536;
constexpr size_t kMaxEntries = 65536;
// Blocks per read of the raw scan, 1 MiB with 4096-byte blocks. Progress is also polled once per
// piece, so this sets how soon a stop takes effect.
constexpr uint64_t kScanPiece = 256;
constexpr uint32_t kSubtypeFsTree = 0x0E;

// One possible lost object. The context is the 1-based position in the row's older checkpoints, or
// 255 for an object found by the raw scan.
struct Candidate {
  size_t row;
  uint8_t context;
  uint64_t id;
};

bool scannable(const Vol& v) { return !v.snapshot && v.ctx && !v.locked(); }

}  // namespace

// Collects records from tree leaves in free space, as one map from object id to records for each
// row. Blocks in visited are passed over because a tree walk has already reached them. A stop by
// progress returns what was gathered so far.
std::vector<std::map<uint64_t, std::vector<Record>>> Apfs::scan_raw(BlockSet& visited, const Progress& progress) const {
  std::vector<std::map<uint64_t, std::vector<Record>>> maps(meta_.rows.size());
  std::vector<size_t> rows;
  for (size_t r = 0; r < meta_.rows.size(); ++r)
    if (scannable(meta_.rows[r])) rows.push_back(r);
  if (rows.empty()) return maps;
  const uint64_t B = meta_.block_size;
  const uint64_t D = meta_.dev_blocks;
  Rd r = rd();

  std::vector<std::pair<uint64_t, uint64_t>> runs;
  auto cs = chunks();
  for (const auto& ch : cs) {
    if (ch.free == 0) continue;
    if (ch.free < ch.count && ch.bitmap != 0) {
      std::optional<std::vector<uint8_t>> bits;
      if (auto u = r.translate(ch.bitmap); u && *u < D)
        if (auto got = io_->read_vec(*u * B, B); got && got->size() == B) bits = std::move(*got);
      // With an unreadable bitmap the whole chunk is scanned, since its free part is unknown.
      if (!bits) {
        runs.emplace_back(ch.first, ch.count);
        continue;
      }
      uint64_t j = 0;
      // A set bit means in use. A bitmap byte of 0x0F over eight blocks therefore yields one run
      // of four blocks starting at the fifth.
      auto clear = [&](uint64_t i) { return i / 8 >= bits->size() || !(((*bits)[i / 8] >> (i % 8)) & 1); };
      while (j < ch.count) {
        if (!clear(j)) {
          ++j;
          continue;
        }
        uint64_t j0 = j;
        while (j < ch.count && clear(j)) ++j;
        runs.emplace_back(arith::sat_add(ch.first, j0), j - j0);
      }
    } else {
      runs.emplace_back(ch.first, ch.count);
    }
  }
  // Without a chunk list the whole device is scanned.
  if (cs.empty()) runs.emplace_back(0, D);
  uint64_t total = 0;
  for (const auto& [s, c] : runs) total = arith::sat_add(total, c);
  if (!progress(0, total)) return maps;

  uint64_t done = 0;
  size_t stored = 0;
  std::vector<uint8_t> piece;
  for (const auto& [s, c] : runs) {
    uint64_t end = std::min(arith::sat_add(s, c), D);
    for (uint64_t b0 = s; b0 < end; b0 += kScanPiece) {
      uint64_t len = std::min(kScanPiece, end - b0);
      done += len;
      if (!progress(done, total)) return maps;
      auto got = io_->read_vec(b0 * B, len * B);
      if (!got) continue;
      for (uint64_t i = 0; i < len && (i + 1) * B <= got->size(); ++i) {
        Bytes blk = Bytes(*got).subspan(i * B, B);
        // The header tests and the visited lookup come before the checksum, which has to read the
        // whole block.
        uint16_t type = uint16_t(le32(blk, 24));
        if ((type != kTypeBtree && type != kTypeNode) || le32(blk, 28) != kSubtypeFsTree) continue;
        if (visited.count(b0 + i)) continue;
        if (!checksum_ok(blk)) continue;
        auto node = parse_node(blk);
        if (!node || !node->leaf) continue;
        std::vector<Record> records;
        for (const auto& [k, v] : node->entries)
          if (k.size() >= 8) records.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()));
        // The scan takes no volume from the leaf itself. With several rows, the leaf goes to the
        // first one where the parent of its inode resolves to an inode, and otherwise to the first
        // scannable row.
        size_t row = rows[0];
        if (rows.size() > 1)
          if (auto in = inode(records))
            for (size_t cand : rows)
              if (inode(recs(cand, 0, in->parent))) {
                row = cand;
                break;
              }
        for (auto& rec : records) {
          uint64_t id = key_oid(rec.first);
          maps[row][id].push_back(std::move(rec));
          ++stored;
        }
        // Tested after a whole leaf is stored, so the total can pass the limit by part of a leaf.
        if (stored > kMaxRecords - 1) return maps;
      }
    }
  }
  return maps;
}

// The order of the passes matters: walking the current trees first fills visited, so the older
// checkpoints and the raw scan add only what those walks did not reach. A stop during the walks
// returns an empty list.
std::vector<FileEntry> Apfs::orphans(const Progress& progress) {
  BlockSet visited;
  uint32_t counter = 0;
  bool stopped = false;
  Rd r = rd();
  auto tick = [&] {
    // Polls progress once in 4096 records.
    if ((++counter & 0xFFF) == 0 && !progress(0, 1)) {
      stopped = true;
      return false;
    }
    return true;
  };
  const auto& rows = meta_.rows;
  for (size_t i = 0; i < rows.size() && !stopped; ++i) {
    if (!rows[i].ctx || rows[i].locked()) continue;
    r.walk(*rows[i].ctx, rows[i].ctx->root, 0, false, 0, visited, [&](Bytes, Bytes) { return tick(); });
  }
  if (stopped) return {};
  std::vector<Candidate> cands;
  for (size_t i = 0; i < rows.size() && !stopped && cands.size() < kMaxCandidates; ++i) {
    if (rows[i].snapshot || rows[i].locked()) continue;
    for (size_t k = 1; k <= rows[i].older.size() && !stopped && cands.size() < kMaxCandidates; ++k) {
      const Ctx& ctx = rows[i].older[k - 1];
      // Sharing visited across checkpoints means a node common to several is read once, and its
      // objects get the context that reached it first.
      r.walk(ctx, ctx.root, 0, false, 0, visited, [&](Bytes key, Bytes) {
        if (!tick()) return false;
        if (key_type(key) == 3) cands.push_back({i, uint8_t(k), key_oid(key)});
        return cands.size() < kMaxCandidates;
      });
    }
  }
  if (stopped) return {};
  {
    // The raw scan is built once under the lock and reused by later calls. The release store lets
    // a thread that sees the flag through an acquire load read raw_ without taking the lock.
    std::lock_guard lock(raw_build_);
    if (!raw_ready_.load(std::memory_order_acquire)) {
      raw_ = scan_raw(visited, progress);
      raw_ready_.store(true, std::memory_order_release);
    }
  }
  for (size_t i = 0; i < raw_.size(); ++i)
    for (const auto& [id, records] : raw_[i])
      if (inode(records)) cands.push_back({i, 255, id});

  std::set<std::pair<size_t, uint64_t>> seen;
  std::vector<FileEntry> out;
  for (size_t n = 0; n < cands.size() && out.size() < kMaxEntries; ++n) {
    if ((n + 1) % 256 == 0 && !progress(1, 1)) return {};
    const auto& c = cands[n];
    // The first candidate for a row and id wins, so one from an older checkpoint is preferred to
    // one from the raw scan, which was appended later.
    if (!seen.insert({c.row, c.id}).second) continue;
    // An object that still has an inode in context 0 is not lost.
    if (inode(recs(c.row, 0, c.id))) continue;
    if (auto e = entry(c.row, c.context, c.id, std::nullopt, std::nullopt)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace quorlin::fs::apfs
