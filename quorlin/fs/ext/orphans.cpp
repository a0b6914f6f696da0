// Deleted files and folders that no listing reaches any more (and, with
// the root folder gone, live ones too).
#include <fmt/format.h>

#include <unordered_set>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;

namespace {

constexpr size_t kMaxFolders = 1'000'000;
constexpr uint64_t kTableSlice = 16ull << 20;

struct Walk {
  std::unordered_set<uint64_t> visited;
  // False when the folder is skipped (seen already, or past the cap).
  bool enter(uint64_t dir) {
    if (visited.size() > kMaxFolders || visited.contains(dir)) return false;
    visited.insert(dir);
    return true;
  }
};

}  // namespace

std::vector<FileEntry> Ext::orphans(const Progress& progress) {
  auto report = [&](uint64_t done, uint64_t total) { return !progress || progress(done, total); };
  const bool journaled = (sb_.compat & kCompatJournal) != 0;
  const uint64_t J = journaled ? 100 : 0;
  const uint64_t G = sb_.group_count;
  uint64_t D = 0;
  for (uint64_t g = 0; g < G; ++g)
    if (auto d = desc(g)) D += d->used_dirs;
  const uint64_t total = J + D + G;

  if (!report(0, total)) return {};
  std::shared_ptr<const JournalState> js;
  if (journaled)
    js = journal_with([&](uint64_t done, uint64_t n) { return report(done * 100 / std::max<uint64_t>(n, 1), total); });
  if (!report(J, total)) return {};

  std::unordered_set<uint64_t> referenced{2};
  Walk walk;
  std::vector<uint64_t> pending{2};
  while (!pending.empty()) {
    uint64_t dir = pending.back();
    pending.pop_back();
    if (!walk.enter(dir)) continue;
    if (walk.visited.size() % 64 == 0 && !report(J + std::min<uint64_t>(D, walk.visited.size()), total)) return {};
    auto list = list_with(dir, false);
    if (!list) continue;
    for (const auto& e : *list) {
      referenced.insert(e.id);
      if (e.is_dir) pending.push_back(e.id);
    }
  }

  // With the root folder gone nothing is reached from it, live files
  // included: every file no listing reaches is lost, deleted or not.
  auto top = inode(2);
  const bool rootless = top && top->mode == 0;
  std::vector<std::pair<uint64_t, bool>> candidates;
  const bool csum = (sb_.ro_compat & (kRoMetadataCsum | kRoGdtCsum)) != 0;
  for (uint64_t g = 0; g < G; ++g) {
    if (!report(J + D + g, total)) break;
    uint64_t count = sb_.inodes_per_group;
    if (csum) {
      if (auto d = desc(g)) {
        const uint64_t unused = d->unused_inodes;
        count = (d->flags & GroupDesc::kInodeUninit) ? 0 : (unused > count ? 0 : count - unused);
      }
    }
    if (count == 0) continue;
    auto table = inode_table(g);
    if (!table) continue;
    // The table is read in slices so that a hostile group size cannot ask
    // for one huge buffer; an unreadable slice ends the group.
    const uint64_t per_slice = std::max<uint64_t>(kTableSlice / sb_.inode_size, 1);
    for (uint64_t k0 = 0; k0 < count; k0 += per_slice) {
      uint64_t m = std::min(per_slice, count - k0);
      auto raw = dev_->read_vec(*table * sb_.block_size + k0 * sb_.inode_size, m * sb_.inode_size);
      if (!raw) break;
      for (uint64_t k = 0; k < m; ++k) {
        uint64_t n = g * sb_.inodes_per_group + 1 + k0 + k;
        if (n < sb_.first_inode || n > sb_.inode_count || referenced.contains(n)) continue;
        Bytes rec = bytes::sub(*raw, k * sb_.inode_size, sb_.inode_size);
        uint32_t mode = le16(rec, 0);
        bool deleted = bytes::le32(rec, 0x14) != 0 || le16(rec, 0x1A) == 0;
        // Only a record of a real file type is a lost file (all-0xFF
        // bytes are not).
        if (mode != 0 && (deleted || rootless) && known_type(mode)) candidates.emplace_back(n, (mode & kTypeMask) == kTypeDir);
      }
    }
  }

  std::unordered_set<uint64_t> inside;
  // Candidate folders, taken from the end of the candidate order.
  for (auto [n, folder] : candidates)
    if (folder) pending.push_back(n);
  while (!pending.empty()) {
    uint64_t dir = pending.back();
    pending.pop_back();
    if (!walk.enter(dir)) continue;
    if (walk.visited.size() % 64 == 0 && !report(total, total)) return {};
    auto list = list_with(dir, false);
    if (!list) continue;
    for (const auto& e : *list) {
      inside.insert(e.id);
      if (e.is_dir) pending.push_back(e.id);
    }
  }

  std::vector<FileEntry> out;
  for (auto [n, folder] : candidates) {
    if (inside.contains(n)) continue;
    const jbd2::NameRec* named = js ? js->journal.best_name(static_cast<uint32_t>(n)) : nullptr;
    std::string name = named ? named->name : folder ? fmt::format("$$$Folder{:05}", n) : fmt::format("$$$FileItem{}", n);
    out.push_back(entry(folder ? kLostFolders : kLostFiles, static_cast<uint32_t>(n), std::move(name), folder ? 2 : 1,
                        false));
  }
  return out;
}

}  // namespace quorlin::fs::ext
