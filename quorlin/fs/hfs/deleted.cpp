// Deleted records: catalog, extents and attribute records that survive in
// free B-tree nodes, in the slack after the last record of used leaves and
// in the journal, kept when they belong to no live file.
#include <algorithm>
#include <unordered_set>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs/internal.hpp"

namespace quorlin::fs::hfs {

using bytes::be16;

namespace {

constexpr uint64_t kMaxRecords = 0x100000;
constexpr uint64_t kJournalStep = 1048576;

struct Scan {
  bool plus = false;
  uint64_t block_size = 0;
  std::unordered_set<uint32_t> live, folders{1, 2}, seen;
  std::vector<Rec> kept;
  uint64_t count = 0;
  Deleted out;

  void handle(Bytes r, int kind) {
    if (++count > kMaxRecords) return;
    if (kind == 3) {
      auto e = parse_ext(plus, r);
      if (!e || live.count(e->file_id)) return;
      auto& list = out.extents[{e->file_id, e->fork_type}];
      for (const auto& [start, _] : list)
        if (start == e->start) return;
      list.emplace_back(e->start, std::move(e->extents));
    } else if (kind == 4) {
      auto rec = parse_cat(plus, block_size, r);
      if (!rec || live.count(rec->id) || !seen.insert(rec->id).second) return;
      kept.push_back(std::move(*rec));
    } else {
      auto a = parse_attr(r);
      if (!a || live.count(a->file_id)) return;
      out.attrs[a->file_id].emplace_back(std::move(a->name), std::move(a->value));
    }
  }

  // Records left after the last record of a used leaf.
  void slack(Bytes node, uint64_t ns) {
    if (node.size() <= 8 || node[8] != 0xFF) return;
    uint64_t r = node.size() < 12 ? 0 : be16(node, 10);
    uint64_t b = r + 1;
    uint64_t f = be16(node, ns - 2 * std::min(ns / 2, b));
    if (f >= node.size() || f < 14) return;
    uint64_t e = ns > 2 * b ? ns - 2 * b : 0;
    if (e < f || e - f < 8) return;
    for (uint64_t o = f; e - o >= 8;) {
      Bytes rest = node.subspan(size_t(o), size_t(e - o));
      uint64_t len;
      if (auto rec = parse_cat(plus, block_size, rest)) {
        len = rec->len;
        handle(rest.first(size_t(std::min<uint64_t>(rest.size(), len))), 4);
      } else {
        // A stale thread record is stepped over: the file and folder
        // records after it are as likely to be removed ones.
        len = thread_len(plus, rest);
      }
      if (len == 0) return;
      o += len;
      if (o >= e) return;
    }
  }

  void journal_piece(Bytes p, const std::vector<uint64_t>& sizes) {
    for (uint64_t o = 0; o <= 0xFFE00 && o + 14 <= p.size(); o += 512) {
      for (uint64_t ns : sizes) {
        if (o + ns > p.size()) continue;
        Bytes n = p.subspan(size_t(o), size_t(ns));
        if (n[8] != 0xFF || n[9] != 1 || be16(n, ns - 2) != 14) continue;
        for (Bytes r : records(n)) {
          int kind = parse_cat(plus, block_size, r) ? 4 : parse_ext(plus, r) ? 3 : 8;
          handle(r, kind);
        }
      }
    }
  }

  // Extents of files whose catalog record is gone: a nameless file when
  // the extents begin at the fork's first block.
  void extents_only() {
    std::vector<uint32_t> ids;
    for (const auto& [key, _] : out.extents)
      if (key.second == 0 && key.first > 15 && !seen.count(key.first)) ids.push_back(key.first);
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) {
      const auto& list = out.extents.at({id, 0});
      uint64_t blocks = 0;
      bool from_start = false;
      for (const auto& [start, exts] : list) {
        from_start |= start == 0;
        for (const auto& x : exts) blocks += x.count;
      }
      if (!from_start) continue;
      Rec r;
      r.parent = 1;
      r.id = id;
      r.data.size = arith::sat_mul(blocks, block_size);
      r.data.blocks = uint32_t(blocks);
      kept.push_back(std::move(r));
    }
  }

  Deleted finish() {
    for (const Rec& r : kept)
      if (r.folder) folders.insert(r.id);
    for (Rec& r : kept) {
      if (r.parent != 1 && folders.count(r.parent))
        out.by_parent[r.parent].push_back(std::move(r));
      else
        out.orphans.push_back(std::move(r));
    }
    return std::move(out);
  }

  Deleted without_catalog() {
    Deleted d;
    d.extents = std::move(out.extents);
    d.attrs = std::move(out.attrs);
    return d;
  }
};

}  // namespace

Deleted Hfs::scan_deleted(const Progress& progress) const {
  const io::BlockIo& dev = *io_;
  ProgressState ps;
  ps.callback = &progress;
  ps.total = 3 * uint64_t(catalog->total_nodes) + (extents ? extents->total_nodes : 0) +
             (attributes ? attributes->total_nodes : 0) +
             (journal ? arith::div_ceil<uint64_t>(journal->size, kJournalStep) : 0);
  if (!ps.ask()) return {};

  Scan s;
  s.plus = plus;
  s.block_size = block_size_;
  uint64_t counted = 0;
  bool go = catalog->leaves_with(
      dev,
      [&](Bytes r) {
        if (auto rec = parse_cat(plus, block_size_, r)) {
          s.live.insert(rec->id);
          if (rec->folder) s.folders.insert(rec->id);
        }
      },
      [&](uint64_t n) {
        counted += n;
        ps.done += n;
        return ps.ask();
      });
  if (!go) return {};
  ps.done += catalog->total_nodes > counted ? catalog->total_nodes - counted : 0;
  if (!ps.ask()) return {};

  const std::pair<const std::optional<BTree>*, int> trees[] = {{&catalog, 4}, {&extents, 3}, {&attributes, 8}};
  for (const auto& [tree, kind] : trees) {
    if (!*tree) continue;
    int k = kind;
    if (!(*tree)->free_leaves(dev, [&](Bytes r) { s.handle(r, k); }, ps)) return s.without_catalog();
  }
  const uint64_t ns = catalog->node_size;
  if (!catalog->each_node(
          dev, [&](uint32_t n) { return catalog->in_use(n); }, [&](uint32_t, Bytes n) { s.slack(n, ns); }, ps))
    return s.without_catalog();

  if (journal && journal->size != 0) {
    std::vector<uint64_t> sizes;
    for (const auto* t : {&catalog, &extents, &attributes})
      if (*t) sizes.push_back((*t)->node_size);
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    const uint64_t m = sizes.back();
    std::vector<uint8_t> buf;
    for (uint64_t pos = 0; pos < journal->size; pos += kJournalStep) {
      ps.done += 1;
      if (!ps.ask()) break;
      buf.assign(size_t(std::min(journal->size - pos, kJournalStep + m)), 0);
      if (!fork_read(dev, *journal, pos, buf)) break;
      s.journal_piece(buf, sizes);
    }
  }
  s.extents_only();
  return s.finish();
}

const Deleted& Hfs::deleted_with(const Progress& progress) {
  std::call_once(deleted_once_, [&] { deleted_ = scan_deleted(progress); });
  return deleted_;
}

}  // namespace quorlin::fs::hfs
