// Deleted files: inodes that only older root trees or stale leaves in the
// metadata chunks still describe.
#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/btrfs/internal.hpp"

namespace quorlin::fs::btrfs {

using bytes::le32;
using bytes::le64;

namespace {

constexpr uint64_t kMaxRawBytes = 256ull << 20;
constexpr size_t kMaxCandidates = 100'000;
constexpr size_t kMaxRecords = 100'000;
constexpr size_t kMaxFolders = 1'000'000;
constexpr uint8_t kRawTypes[] = {kInodeItem, kInodeRef, kXattrItem, kDirItem, kDirIndex, kExtentData};

bool raw_type(uint8_t t) { return std::find(std::begin(kRawTypes), std::end(kRawTypes), t) != std::end(kRawTypes); }

// Counts the nodes a phase looks at and reports every 64th.
struct Counter {
  const Progress& progress;
  uint64_t base, cap, total;
  uint64_t count = 0;
  bool operator()() {
    if (++count % 64 != 0) return true;
    return progress(base + std::min(count, cap), total);
  }
};

}  // namespace

std::vector<std::pair<uint64_t, Inode>> leaf_inodes(Bytes leaf) {
  std::vector<std::pair<uint64_t, Inode>> out;
  const uint32_t count = le32(leaf, 96);
  for (uint32_t j = 0; j < count && kHeader + kItem * (j + 1) <= leaf.size(); ++j) {
    const size_t at = kHeader + kItem * j;
    const Key k = Key::at(leaf, at);
    if (k.type != kInodeItem) continue;
    // The item's own bytes only, and only when they lie in the node: an
    // item must not be read into its neighbour or past the node's end.
    const uint64_t off = le32(leaf, at + 17), size = le32(leaf, at + 21);
    if (kHeader + off + size > leaf.size()) continue;
    if (auto ino = Inode::parse(leaf.subspan(kHeader + size_t(off), size_t(size)))) out.emplace_back(k.objectid, *ino);
  }
  return out;
}

std::vector<std::pair<uint64_t, uint64_t>> Btrfs::meta_chunks() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Chunk& c : chunks_)
    if ((c.type & kMetadata) && !c.missing_on(sb_.devid)) out.emplace_back(c.start, c.length);
  return out;
}

std::shared_ptr<const RawIndex> Btrfs::scan_raw(const NodeSet& left_out, const Go& go) {
  auto current = current_nodes(go);
  if (!current) return nullptr;
  auto index = std::make_shared<RawIndex>();
  uint64_t stored = 0;
  const uint64_t ns = sb_.node_size;
  const size_t per_batch = std::max<size_t>(1, (1u << 20) / ns);
  std::vector<uint8_t> batch;
  for (const auto& [start, length] : meta_chunks()) {
    uint64_t pos = (start + ns - 1) / ns * ns;
    const uint64_t end = start + length;
    while (pos < end && end - pos >= ns) {
      const size_t count = size_t(std::min<uint64_t>(per_batch, (end - pos) / ns));
      batch.assign(count * ns, 0);
      const bool batch_ok = bool(read_logical(pos, batch));
      for (size_t i = 0; i < count; ++i) {
        if (!go()) return nullptr;
        const uint64_t addr = pos + i * ns;
        std::span<uint8_t> nb = std::span(batch).subspan(i * ns, ns);
        if (!batch_ok) {
          if (current->count(addr)) continue;
          if (!read_logical(addr, nb)) continue;
        }
        Bytes b(nb);
        const uint64_t owner = le64(b, 88), gen = le64(b, 80);
        const uint32_t items = le32(b, 96);
        if (b[100] != 0 || !(owner == 5 || (owner >= 256 && owner <= kMax64 - 256)) || gen > sb_.generation ||
            current->count(addr) || left_out.count(addr) || le64(b, 48) != addr ||
            std::memcmp(b.data() + 32, sb_.owner_id.data(), 16) != 0 || items > (ns - kHeader) / kItem ||
            !csum_ok(sb_.csum_type, b) || stored > kMaxRawBytes)
          continue;
        for (uint32_t j = 0; j < items; ++j) {
          const size_t at = kHeader + kItem * j;
          const Key k = Key::at(b, at);
          const uint64_t off = le32(b, at + 17), size = le32(b, at + 21);
          if (!raw_type(k.type) || kHeader + off + size > b.size()) continue;
          RawItem& slot = (*index)[{owner, k.objectid}][{k.type, k.offset}];
          if (slot.generation < gen) {
            slot.generation = gen;
            auto data = b.subspan(kHeader + size_t(off), size_t(size));
            slot.bytes.assign(data.begin(), data.end());
            stored += size;
          }
        }
      }
      pos += count * ns;
    }
  }
  return index;
}

std::shared_ptr<const RawIndex> Btrfs::raw_items() {
  {
    std::lock_guard lock(raw_mu_);
    if (raw_) return raw_;
  }
  auto built = scan_raw(NodeSet{}, [] { return true; });
  if (!built) built = std::make_shared<const RawIndex>();
  std::lock_guard lock(raw_mu_);
  if (!raw_) raw_ = std::move(built);
  return raw_;
}

std::vector<FileEntry> Btrfs::orphans(const Progress& progress) {
  uint64_t c = 0;
  for (const auto& [start, length] : meta_chunks()) c += length / sb_.node_size;
  c = std::max<uint64_t>(c, 1);
  if (!progress(0, 2 * c)) return {};

  // Phase one: the current nodes, then the older roots' inodes.
  Counter one{progress, 0, c, 2 * c};
  Go go1 = [&] { return one(); };
  auto current = current_nodes(go1);
  if (!current) return {};
  struct Cand {
    uint64_t tree;
    uint8_t root;
    uint64_t objectid;
  };
  std::vector<Cand> cands;
  NodeSet visited;
  for (size_t i = 1; i < roots_.size(); ++i) {
    for (const auto& [tree, root] : fs_trees(roots_[i])) {
      bool ok = walk(root, visited, *current, true, go1, [&](Bytes b) {
        for (const auto& [objectid, ino] : leaf_inodes(b)) {
          if (cands.size() >= kMaxCandidates) break;
          auto live = inode(0, tree, objectid);
          if (!live || live->generation != ino.generation) cands.push_back({tree, uint8_t(i), objectid});
        }
      });
      if (!ok) return {};
    }
  }

  // Phase two: stale leaves.
  Counter two{progress, c, c, 2 * c};
  std::shared_ptr<const RawIndex> raw;
  {
    std::lock_guard lock(raw_mu_);
    raw = raw_;
  }
  if (!raw) {
    auto built = scan_raw(visited, [&] { return two(); });
    if (!built) return {};
    std::lock_guard lock(raw_mu_);
    if (!raw_) raw_ = std::move(built);
    raw = raw_;
  }
  for (const auto& [key, items] : *raw)
    if (items.count({kInodeItem, 0})) cands.push_back({key.first, kRawIndex, key.second});

  // Phase three: the records, children of deleted folders, then entries.
  uint64_t steps = 0;
  auto step = [&] { return ++steps % 256 != 0 || progress(2 * c, 2 * c); };
  struct Record {
    uint64_t tree, objectid;
    uint8_t root;
    Inode inode;
  };
  std::vector<Record> records;
  std::set<std::pair<uint64_t, uint64_t>> tried;
  for (const Cand& k : cands) {
    if (!step()) return {};
    if (records.size() >= kMaxRecords) break;
    if (!make_id(k.root, k.tree, k.objectid)) continue;
    if (!tried.insert({k.tree, k.objectid}).second) continue;
    auto ino = inode(k.root, k.tree, k.objectid);
    if (!ino) continue;
    auto live = inode(0, k.tree, k.objectid);
    if (!live || live->generation != ino->generation) records.push_back({k.tree, k.objectid, k.root, *ino});
  }

  std::set<std::pair<uint64_t, uint64_t>> under_deleted;
  std::vector<FileId> stack;
  for (const Record& r : records)
    if (r.inode.is_dir()) stack.push_back(*make_id(r.root, r.tree, r.objectid));
  std::unordered_set<FileId> seen;
  while (!stack.empty() && seen.size() < kMaxFolders) {
    if (!step()) return {};
    const FileId id = stack.back();
    stack.pop_back();
    if (!seen.insert(id).second) continue;
    auto list = list_with(id, false);
    if (!list) continue;
    for (const FileEntry& e : *list) {
      if (e.id == id) continue;
      const Ident ch = split_id(e.id);
      under_deleted.insert({ch.tree, ch.objectid});
      if (e.is_dir) stack.push_back(e.id);
    }
  }

  std::vector<FileEntry> out;
  for (const Record& r : records) {
    if (!step()) return {};
    std::optional<std::pair<uint64_t, std::string>> chosen;
    for (const auto& [k, b] : items(r.root, r.tree, r.objectid, kInodeRef, kInodeExtref)) {
      for (auto& [p, n] : ref_names(k, b))
        if (p != r.objectid && n != "..") {
          chosen.emplace(p, std::move(n));
          break;
        }
      if (chosen) break;
    }
    std::optional<FileId> live_parent;
    if (chosen) {
      auto pino = inode(0, r.tree, chosen->first);
      if (pino && pino->is_dir()) live_parent = make_id(0, r.tree, chosen->first);
    }
    if (!live_parent && under_deleted.count({r.tree, r.objectid})) continue;
    std::string name;
    if (chosen) name = chosen->second;
    else if (r.inode.is_dir()) name = fmt::format("$$$Folder{:05}", r.objectid);
    else name = fmt::format("$$$FileItem{}", r.objectid);
    const FileId parent = live_parent ? *live_parent : (r.inode.is_dir() ? kLostFolders : kLostFiles);
    if (auto e = entry(r.root, r.tree, r.objectid, name, parent)) {
      e->deleted = true;
      out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace quorlin::fs::btrfs
