// Lost and deleted files: inodes that no folder of the live tree reaches but
// that still hold data, by their old name where the journal points at it.
#include <fmt/format.h>

#include <unordered_set>

#include "quorlin/arith.hpp"
#include "quorlin/fs/lost_tree.hpp"
#include "quorlin/fs/ufs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::ufs {

namespace {

constexpr size_t kMaxFolders = 1'000'000;
// Inode table bytes read at once in the table scan.
constexpr uint64_t kTableWindow = 4ull << 20;

}  // namespace

std::vector<FileEntry> Ufs::orphans(const Progress& progress) {
  // Phase 1: everything the live tree names, deleted entries included.
  std::unordered_set<uint64_t> reachable{kRootIno}, visited;
  // Everything below the folders on the stack joins `named`; false when
  // cancelled.
  auto walk = [&](std::vector<uint64_t> stack, std::unordered_set<uint64_t>& named, bool below) {
    return lost_tree::walk(
        std::move(stack), named, visited, kMaxFolders, below,
        [&](uint64_t g, std::vector<FileEntry>& names) {
          auto dir = inode(g);
          if (!dir || !dir->is_dir()) return false;
          each_dir_chunk(*dir, [&](Bytes chunk) { parse_dir_chunk_with(chunk, g, names, nullptr, true); });
          return true;
        },
        [&] { return !progress || progress(0, sb_.ncg); });
  };
  // A root that is no folder any more leaves the whole live tree unreached:
  // its folders and files are still linked, and they are what is left to
  // find.
  const auto root = inode(kRootIno);
  const bool rootless = !root || !root->is_dir();
  if (!walk({kRootIno}, reachable, false)) return {};

  // Phase 2: the inode tables. A real volume's tables do not overlap, so
  // more table bytes than the device holds means damage: the scan stops.
  // `take` gets every inode that counts as lost, in inode-number order;
  // false when cancelled (progress reported only while `report`).
  const uint64_t isize = sb_.inode_size();
  std::vector<uint8_t> table;
  auto each_lost = [&](bool report, const auto& take) {
    uint64_t budget = dev_->size();
    for (uint64_t i = 0; i < sb_.ncg && budget > 0; ++i) {
      if (progress && !progress(report ? i : 0, sb_.ncg)) return false;
      auto at = sb_.ino_offset(i * sb_.ipg);
      if (!at) {
        // Groups follow one another: once a group starts past the end of
        // the file system, so does every later one, however many groups
        // the superblock counts.
        if (arith::sat_add(arith::sat_mul(i, sb_.fpg), sb_.iblkno) >= sb_.size) break;
        continue;
      }
      for (uint64_t first = 0; first < sb_.ipg && budget > 0;) {
        uint64_t count = std::min({sb_.ipg - first, kTableWindow / isize, budget / isize});
        if (count == 0) {
          budget = 0;
          break;
        }
        budget -= count * isize;
        table.resize(count * isize);
        if (!dev_->read_at(*at + first * isize, table)) break;
        for (uint64_t slot = 0; slot < count; ++slot) {
          const uint64_t v = i * sb_.ipg + first + slot;
          if (v < 3 || reachable.contains(v)) continue;
          Inode ino = Inode::parse(sb_, Bytes(table).subspan(slot * isize, isize));
          apply_suj(v, ino);
          if ((ino.mode != 0 && (ino.nlink == 0 || rootless)) || ino.suj_runs) take(v, ino);
        }
        first += count;
      }
    }
    return true;
  };
  // Each surviving folder of a rootless volume brings its subtree along:
  // what one of them names is listed below it, not again on its own. A
  // folder kept on top stays there even when a damaged folder below it
  // names it again. The folders are gathered first, so that what lies
  // below them is never built into entries.
  std::unordered_set<uint64_t> below, top;
  if (rootless) {
    std::vector<uint64_t> folders;
    if (!each_lost(false, [&](uint64_t v, const Inode& ino) {
          if ((ino.mode & kTypeMask) == kTypeDir) folders.push_back(v);
        }))
      return {};
    if (!lost_tree::split_tops(folders, below, top, [&](uint64_t f, auto& b) { return walk({f}, b, true); })) return {};
  }
  std::vector<FileEntry> out;
  each_lost(true, [&](uint64_t v, const Inode& ino) {
    if (below.contains(v) && !top.contains(v)) return;
    std::optional<std::pair<std::string, uint64_t>> named;
    const SujIndex& index = suj();
    if (auto j = index.find(v); j != index.end() && j->second.parent != 0) {
      auto parent = inode(j->second.parent);
      if (parent && parent->is_dir()) {
        std::vector<uint8_t> rec(263, 0);
        auto n = read_inode_data(*parent, j->second.diroff, rec);
        if (n) {
          uint64_t len = sb_.old_format ? sb_.r16(rec, 6) : rec[7];
          Bytes name = Bytes(rec).subspan(8, std::min<uint64_t>(len, 255));
          bool ok = len >= 1 && len <= 255 && *n >= 8 + len &&
                    std::none_of(name.begin(), name.end(), [](uint8_t c) { return c == 0 || c == '/'; });
          if (ok) named.emplace(util::utf8_str(name), j->second.parent);
        }
      }
    }
    if (!named) {
      if ((ino.mode & kTypeMask) == kTypeDir)
        named.emplace(fmt::format("$$$Folder{:05}", v), kLostFolders);
      else
        named.emplace(fmt::format("$$$FileItem{}", v), kLostFiles);
    }
    const std::string& text = named->first;
    out.push_back(entry(named->second, v, Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0, true));
    out.back().name = text;
  });
  return out;
}

}  // namespace quorlin::fs::ufs
