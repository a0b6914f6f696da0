// Bringing deleted inodes back from the journal: loading the journal
// through its inode, choosing the copy of an inode that still describes the
// file's data, the block bitmaps, and names from logged directory blocks.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;
using bytes::le32;

namespace {

// Looks in the journal for an earlier, undeleted copy of a deleted inode and works out which of
// its blocks are still free. recovered_for is the way in: it gets the journal from journal_with,
// has choose_copy test the logged copies of the inode's table block, and caches the answer, a null
// one included. copy_runs turns a copy into block runs, block_in_use tells which of those blocks
// are taken, and journal_read maps journal positions to volume blocks. journal_entries supplies
// names instead, and yields nothing until a load has succeeded.
constexpr size_t kMaxCopiesExamined = 256;
constexpr uint64_t kMaxBlocksChecked = 16'777'216;


uint64_t total_blocks(const Runs& runs) {
  uint64_t t = 0;
  for (const Run& r : runs) t = arith::sat_add(t, r.count);
  return t;
}

// Gaps between runs don't lower the result: runs covering blocks 0-1 and 8-9 give 10, so a sparse
// file can still count as complete.
uint64_t logical_end(const Runs& runs) {
  uint64_t e = 0;
  for (const Run& r : runs) e = std::max(e, arith::sat_add(r.logical, r.count));
  return e;
}

}  // namespace

// Cheap test that rejects garbage before any tree is followed. An extent root must carry the
// 0xF30A magic, no more entries than its capacity, a capacity of at most 4 and a depth of at most
// 5. For a block map, all 15 pointers must lie inside the volume; zero passes because it marks a
// hole.
bool plausible_block_area(const Inode& ino, uint64_t block_count) {
  if (ino.inline_data()) return true;
  Bytes b(ino.block);
  if (ino.extents())
    return le16(b, 0) == 0xF30A && le16(b, 2) <= le16(b, 4) && le16(b, 4) < 5 && le16(b, 6) < 6;
  for (size_t k = 0; k < 15; ++k)
    if (le32(b, 4 * k) >= block_count) return false;
  return true;
}

// Never starts a load, and takes only the state lock, so it doesn't wait for one in progress.
std::shared_ptr<const JournalState> Ext::journal_loaded() const {
  std::lock_guard lk(jstate_mu_);
  return jstate_ == JState::Loaded ? journal_ : nullptr;
}

std::shared_ptr<const JournalState> Ext::journal_with(const Progress& progress) {
  // Held for the whole load, so a second caller waits and then finds the result instead of loading
  // again. jstate_mu_ is taken inside it and only briefly; keep that order.
  std::lock_guard load(jload_mu_);
  auto set = [&](JState st, std::shared_ptr<const JournalState> j, std::string err) {
    std::lock_guard lk(jstate_mu_);
    jstate_ = st;
    journal_ = std::move(j);
    jerror_ = std::move(err);
  };
  {
    std::lock_guard lk(jstate_mu_);
    if (jstate_ == JState::Loaded) return journal_;
    if (jstate_ == JState::Failed) return nullptr;
  }
  if (!(sb_.compat & kCompatJournal)) {
    set(JState::Failed, nullptr, "no journal");
    return nullptr;
  }
  if (sb_.journal_inode == 0) {
    set(JState::Failed, nullptr, "external journal device (not read)");
    return nullptr;
  }
  auto ji = inode(sb_.journal_inode);
  if (!ji) {
    set(JState::Failed, nullptr, ji.error().message);
    return nullptr;
  }
  Runs jr = runs(*ji);
  // journal_read does a binary search on the logical start, so the runs must be sorted before the
  // reader is first used.
  std::sort(jr.begin(), jr.end(), [](const Run& a, const Run& b) { return a.logical < b.logical; });
  // The log's length is the journal file's size in blocks, but no block
  // past the end of what the journal inode maps can be read, and a real log
  // holds no more blocks than the volume: a hostile size would otherwise
  // walk billions of unreadable positions.
  uint64_t mapped = 0;
  for (const Run& r : jr) mapped = std::max(mapped, r.logical + r.count);
  uint64_t length = std::min({ji->size / sb_.block_size, mapped, sb_.block_count});
  jbd2::ReadFn reader = [this, &jr](uint64_t first, uint64_t count) { return journal_read(jr, first, count); };
  auto j = jbd2::Journal::open(reader, sb_.block_size, length, sb_.inode_count, progress);
  if (!j) {
    // A failure is remembered and later calls return null at once. An interrupted load leaves the
    // state as it was, so the next call tries again.
    if (j.error().kind != ErrorKind::Interrupted) set(JState::Failed, nullptr, j.error().message);
    return nullptr;
  }
  auto state = std::make_shared<const JournalState>(JournalState{std::move(*j), std::move(jr)});
  set(JState::Loaded, state, {});
  return state;
}

// Needs runs sorted by logical start, and returns all the blocks asked for or nothing. With runs
// {0, 1000, 10} and {10, 5000, 20} as logical, physical, count, first 8 and count 4 reads two
// blocks at 1008, then two at 5000. A position in a gap fails the whole read.
std::optional<std::vector<uint8_t>> Ext::journal_read(const Runs& runs, uint64_t first, uint64_t count) const {
  const uint64_t bs = sb_.block_size;
  if (count > UINT64_MAX / bs || count * bs > (uint64_t(1) << 32)) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(count * bs));
  uint64_t done = 0;
  while (done < count) {
    uint64_t jb = first + done;
    auto it = std::upper_bound(runs.begin(), runs.end(), jb, [](uint64_t v, const Run& r) { return v < r.logical; });
    if (it == runs.begin()) return std::nullopt;
    const Run& r = *(it - 1);
    if (jb - r.logical >= r.count) return std::nullopt;
    uint64_t take = std::min(r.count - (jb - r.logical), count - done);
    uint64_t phys = r.physical + (jb - r.logical);
    // Comparing take with the space left, rather than adding it to phys, keeps the test from
    // overflowing.
    if (phys > sb_.block_count || take > sb_.block_count - phys) return std::nullopt;
    auto dst = std::span<uint8_t>(out).subspan(static_cast<size_t>(done * bs), static_cast<size_t>(take * bs));
    if (!dev_->read_at(phys * bs, dst)) return std::nullopt;
    done += take;
  }
  return out;
}

// Every doubtful case answers true: a block outside the volume, a missing descriptor, an
// unreadable bitmap. Recovery then gives up a block rather than returning another file's data.
// Such failures aren't cached, so they are tried again.
bool Ext::block_in_use(uint64_t block) {
  if (block < sb_.first_data_block || block >= sb_.block_count) return true;
  uint64_t group = (block - sb_.first_data_block) / sb_.blocks_per_group;
  // With first data block 1, 8192 blocks per group and a cluster ratio of 1, block 8200 falls in
  // group 1 at bit 7. A larger ratio makes neighbouring blocks share a bit.
  uint64_t bit = (block - sb_.first_data_block) % sb_.blocks_per_group / sb_.cluster_ratio;
  std::shared_ptr<const std::vector<uint8_t>> bm = bitmap_cache_.lookup(group).value_or(nullptr);
  if (!bm) {
    auto d = desc(group);
    if (!d) return true;
    bool csum = (sb_.ro_compat & (kRoMetadataCsum | kRoGdtCsum)) != 0;
    if (csum && (d->flags & GroupDesc::kBlockUninit)) {
      // An uninitialized bitmap has no valid contents on disk, so an empty vector is cached in its
      // place and read below as "all free".
      bm = std::make_shared<const std::vector<uint8_t>>();
    } else {
      auto got = read_block(d->block_bitmap);
      if (!got) return true;
      bm = std::make_shared<const std::vector<uint8_t>>(std::move(*got));
    }
    bitmap_cache_.insert(group, bm);
  }
  if (bm->empty()) return false;
  if (bit / 8 >= bm->size()) return true;
  return ((*bm)[bit / 8] >> (bit % 8)) & 1;
}

// The CRC runs over the inode number, the generation at 0x64, then the record with its own
// checksum fields zeroed. The upper 16 bits at 0x82 exist only when the extra area is at least 4
// bytes long; otherwise just the lower half is compared. Records over 128 bytes must have at least
// 132, which choose_copy checks first.
bool Ext::inode_csum_ok(uint64_t ino, Bytes rec) const {
  std::vector<uint8_t> copy(rec.begin(), rec.end());
  uint32_t extra = copy.size() > 128 ? le16(rec, 0x80) : 0;
  bool wide = copy.size() > 128 && extra >= 4;
  uint32_t stored = le16(rec, 0x7C);
  bytes::put_le16(copy, 0x7C, 0);
  if (wide) {
    stored |= uint32_t(le16(rec, 0x82)) << 16;
    bytes::put_le16(copy, 0x82, 0);
  }
  uint8_t num[4];
  bytes::put_le32(num, 0, static_cast<uint32_t>(ino));
  uint32_t c = checksum::crc32c(num, sb_.csum_seed, false);
  c = checksum::crc32c(bytes::sub(rec, 0x64, 4), c, false);
  c = checksum::crc32c(copy, c, false);
  return wide ? c == stored : (c & 0xFFFF) == stored;
}

// The runs an inode copy describes, following its extent and indirect blocks
// as they stood when that copy was logged.
Runs Ext::copy_runs(const Inode& copy, uint32_t copy_seq, const JournalState& js) {
  Runs out;
  if (copy.inline_data() || copy.fast_link()) return out;
  const auto& j = js.journal;
  BlockReader meta = [&](uint64_t blk) -> std::optional<std::vector<uint8_t>> {
    // Takes the first listed copy whose age key doesn't exceed the inode copy's, so later contents
    // of a reused metadata block aren't followed. If that copy can't be read, the volume isn't
    // tried instead.
    for (const auto& c : j.copies(blk))
      if (j.age_key(c.sequence) <= j.age_key(copy_seq))
        return j.read_copy(c, [&](uint64_t f, uint64_t n) { return journal_read(js.runs, f, n); });
    // With no suitable logged copy, the block on the volume is used only while it's still free,
    // since an allocated one may now hold something else.
    if (blk >= sb_.block_count || block_in_use(blk)) return std::nullopt;
    return read_block(blk);
  };
  const uint64_t bs = sb_.block_size;
  if (copy.extents()) {
    parse_extents(copy.block, 5, meta, out);
  } else {
    uint64_t limit = arith::div_ceil(copy.size, bs);
    parse_blockmap(copy.block, limit, bs / 4, meta, out, sb_.block_count);
  }
  std::erase_if(out, [&](const Run& r) {
    return r.physical < sb_.first_data_block || r.physical > sb_.block_count || r.count > sb_.block_count - r.physical;
  });
  return out;
}

std::optional<Recovered> Ext::choose_copy(uint64_t ino, const Inode& live, const JournalState& js) {
  uint64_t group = (ino - 1) / sb_.inodes_per_group;
  uint64_t index = (ino - 1) % sb_.inodes_per_group;
  auto table = inode_table(group);
  if (!table) return std::nullopt;
  // Inode numbers start at 1. With 256-byte inodes and 4096-byte blocks, inode 12 has index 11 and
  // sits at byte 2816 of its group's first table block.
  uint64_t pos = *table * sb_.block_size + index * sb_.inode_size;
  uint64_t fs_block = pos / sb_.block_size;
  size_t off = static_cast<size_t>(pos % sb_.block_size);
  const auto& j = js.journal;
  const uint64_t bs = sb_.block_size;
  uint64_t max_size = sb_.block_count > UINT64_MAX / bs ? UINT64_MAX : sb_.block_count * bs;
  std::optional<Recovered> chosen, candidate;
  const auto& list = j.copies(fs_block);
  for (size_t k = 0; k < list.size() && k < kMaxCopiesExamined; ++k) {
    auto blk = j.read_copy(list[k], [&](uint64_t f, uint64_t n) { return journal_read(js.runs, f, n); });
    if (!blk || off + sb_.inode_size > blk->size() || sb_.inode_size < 128) continue;
    Bytes rec = bytes::sub(*blk, off, sb_.inode_size);
    Inode c = parse_inode(rec);
    c.size = std::min(c.size, addressable(c));
    uint32_t t = c.type();
    // A copy with no links or a deletion time records the deletion itself, when the block pointers
    // may already be gone.
    if (c.links == 0 || c.dtime != 0) continue;
    if (t != kTypeDir && t != kTypeLink && t != kTypeFile) continue;
    if (live.mode != 0 && live.type() != t) continue;
    // The generation changes when an inode number is reused, so a mismatch means the copy belongs
    // to another file. Zero in the live inode gives nothing to compare.
    if (live.generation != 0 && live.generation != c.generation) continue;
    if (c.size > max_size || !plausible_block_area(c, sb_.block_count)) continue;
    if (sb_.ro_compat & kRoMetadataCsum) {
      if (sb_.inode_size > 128 && sb_.inode_size < 132) continue;
      if (!inode_csum_ok(ino, rec)) continue;
    }
    Runs rs = copy_runs(c, list[k].sequence, js);
    // A 10000-byte file with 4096-byte blocks needs runs reaching logical block 3. The first
    // complete copy ends the search; an incomplete one is kept only if it maps more blocks than
    // the best so far.
    bool complete = c.inline_data() || (c.size != 0 && logical_end(rs) >= arith::div_ceil(c.size, bs));
    if (complete) {
      chosen = Recovered{std::move(c), {}, std::move(rs), 0};
      break;
    }
    if (!candidate || total_blocks(rs) > total_blocks(candidate->journal_runs))
      candidate = Recovered{std::move(c), {}, std::move(rs), 0};
  }
  if (!chosen) chosen = std::move(candidate);
  if (!chosen) return std::nullopt;
  // Keep only the blocks no other data has taken since.
  uint64_t cap = std::min(arith::div_ceil(chosen->inode.size, bs) + 1024, kMaxBlocksChecked);
  uint64_t examined = 0;
  // One used block splits a run: {0, 500, 5} with block 502 taken becomes {0, 500, 2} and {3, 503,
  // 2}, with one block lost. Once the cap is reached, the remaining blocks of this and later runs
  // are counted as lost without a bitmap lookup.
  for (const Run& r : chosen->journal_runs) {
    for (uint64_t k = 0; k < r.count; ++k) {
      if (examined >= cap) {
        chosen->lost_blocks += r.count - k;
        break;
      }
      ++examined;
      uint64_t lb = r.logical + k, pb = r.physical + k;
      if (block_in_use(pb)) {
        ++chosen->lost_blocks;
        continue;
      }
      Runs& u = chosen->runs;
      if (!u.empty() && u.back().logical + u.back().count == lb && u.back().physical + u.back().count == pb)
        ++u.back().count;
      else if (u.size() < kMaxRuns)
        u.push_back({lb, pb, 1});
    }
  }
  return chosen;
}

std::shared_ptr<const Recovered> Ext::recovered_for(uint64_t ino, const Inode& live) {
  if (!(sb_.compat & kCompatJournal) || ino < sb_.first_inode || !live.deleted()) return nullptr;
  // A live inode that still maps data needs no journal copy. Size 0 goes on, because deletion may
  // have truncated the inode.
  if (live.size != 0 && (live.inline_data() || !runs_cached(live)->empty())) return nullptr;
  if (auto hit = inode_cache_.lookup(ino)) return *hit;
  std::shared_ptr<const Recovered> answer;
  if (auto js = journal_with([](uint64_t, uint64_t) { return true; })) {
    if (auto r = choose_copy(ino, live, *js)) answer = std::make_shared<const Recovered>(std::move(*r));
  }
  inode_cache_.insert(ino, answer);
  return answer;
}

std::vector<std::tuple<std::string, uint32_t, uint8_t>> Ext::journal_entries(uint64_t dir, const Runs& dir_runs,
                                                                           std::unordered_set<uint64_t>& listed) {
  std::vector<std::tuple<std::string, uint32_t, uint8_t>> out;
  auto js = journal_loaded();
  if (!js) return out;
  const auto& j = js->journal;
  std::vector<uint64_t> blocks;
  for (const Run& r : dir_runs)
    for (uint64_t k = 0; k < r.count && blocks.size() < kMaxDirBlocks; ++k) blocks.push_back(r.physical + k);
  std::unordered_set<uint64_t> in_dir(blocks.begin(), blocks.end());
  for (uint64_t b : blocks) {
    auto it = j.by_block.find(b);
    if (it == j.by_block.end()) continue;
    for (uint32_t idx : it->second) {
      uint32_t ino = j.names[idx].inode;
      if (ino == dir || ino < sb_.first_inode || listed.contains(ino)) continue;
      const jbd2::NameRec* best = j.best_name(ino);
      // The inode's best name decides its folder, so an older name logged here is passed over if
      // the best one lies in another directory. listed is shared with the caller and updated only
      // on acceptance, which keeps an inode from appearing twice.
      if (!best || !in_dir.contains(best->dir_block)) continue;
      auto live = inode(ino);
      if (!live || !live->deleted()) continue;
      listed.insert(ino);
      out.emplace_back(best->name, ino, best->file_type);
    }
  }
  return out;
}

}  // namespace quorlin::fs::ext
