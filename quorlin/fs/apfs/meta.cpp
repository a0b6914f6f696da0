// The container's own metadata as pseudo-files: superblocks, checkpoints,
// keybag, bitmaps, object maps and trees.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"

namespace quorlin::fs::apfs {

using bytes::le32;
using bytes::le64;

namespace {

// A pseudo-file before its blocks are cleaned up. The block list may hold untranslated addresses,
// duplicates and addresses past the device; the last loop of metafiles sorts that out.
struct Pseudo {
  size_t base;  // 254 for the container, else the row
  bool container;
  const char* name;
  std::vector<uint64_t> blocks;
};

void add_area(std::vector<uint64_t>& out, uint32_t count, uint64_t first) {
  // With the top bit set the count does not describe one plain run of blocks, so nothing is added.
  if (count & 0x80000000u) return;
  for (uint64_t k = 0; k < std::min<uint64_t>(count, 65536); ++k) out.push_back(first + k);
}

}  // namespace

// Works in two stages: gather a block list for each pseudo-file, then turn each list that has
// usable blocks into an entry with merged runs.
std::vector<FileEntry> Apfs::metafiles() {
  Rd r = rd();
  const auto& sb = *meta_.sb;
  auto omap_blocks = [&](uint64_t omap) {
    // The map's own block comes first, so an unreadable map still yields that block.
    std::vector<uint64_t> out{omap};
    if (auto root = r.omap_tree(omap)) {
      auto nodes = r.tree_blocks(*root);
      out.insert(out.end(), nodes.begin(), nodes.end());
    }
    return out;
  };
  std::vector<Pseudo> list;
  list.push_back({254, true, "$SuperBlock", {0}});
  std::vector<uint64_t> cp;
  add_area(cp, le32(sb, 104), le64(sb, 112));
  add_area(cp, le32(sb, 108), le64(sb, 120));
  list.push_back({254, true, "$CheckPoints", std::move(cp)});
  std::vector<uint64_t> kb;
  // Capped at 16 blocks, the largest keybag that Rd::keybag accepts.
  for (uint64_t k = 0; k < std::min<uint64_t>(le64(sb, 1304), 16); ++k) kb.push_back(le64(sb, 1296) + k);
  list.push_back({254, true, "$Keybag", std::move(kb)});
  std::vector<uint64_t> bm;
  for (const auto& c : chunks())
    if (c.bitmap) bm.push_back(c.bitmap);
  list.push_back({254, true, "$Bitmap", std::move(bm)});
  list.push_back({254, true, "$VolumesMap", omap_blocks(le64(sb, 160))});
  for (size_t row = 0; row < meta_.rows.size(); ++row) {
    const Vol& v = meta_.rows[row];
    if (v.snapshot) continue;
    const auto& vsb = *v.sb;
    list.push_back({row, false, "$VolumeBlock", {v.addr}});
    list.push_back({row, false, "$ObjectsMap", omap_blocks(le64(vsb, 128))});
    std::vector<uint64_t> files;
    if (v.ctx && !v.locked()) {
      BlockSet visited;
      // The walk is run for its side effect of filling visited with node addresses; the records
      // are ignored. For a locked volume the list stays empty and no $Files entry appears.
      r.walk(*v.ctx, v.ctx->root, 0, false, 0, visited, [](Bytes, Bytes) { return true; });
      files.assign(visited.begin(), visited.end());
    }
    list.push_back({row, false, "$Files", std::move(files)});
    list.push_back({row, false, "$VolExtents", r.tree_blocks(le64(vsb, 144))});
    list.push_back({row, false, "$VolSnapshots", r.tree_blocks(le64(vsb, 152))});
    list.push_back({row, false, "$FextTree", r.tree_blocks(le64(vsb, 1032))});
  }

  const uint64_t B = meta_.block_size;
  std::vector<FileEntry> out;
  uint64_t i = 0;
  for (auto& p : list) {
    std::vector<uint64_t> dev;
    for (uint64_t b : p.blocks)
      if (auto u = r.translate(b); u && *u < meta_.dev_blocks) dev.push_back(*u);
    std::sort(dev.begin(), dev.end());
    dev.erase(std::unique(dev.begin(), dev.end()), dev.end());
    if (dev.empty()) continue;
    FileEntry e;
    for (uint64_t k : dev) {
      // Sorted, unique blocks that touch become one run. With 4096-byte blocks, 5, 6 and 9 give
      // 8192 bytes at 20480 and 4096 bytes at 36864.
      if (!e.runs.empty() && e.runs.back().end() == k * B) e.runs.back().length += B;
      else e.runs.push_back({k * B, B});
    }
    // The index moves on only when an entry gets an id, so the ids carry no gaps for lists dropped
    // above.
    auto id = pack_id(p.base, 254, i);
    if (!id) continue;
    ++i;
    e.name = p.name;
    e.id = *id;
    // A volume's pseudo-files hang under object 2 of its row, the root directory; the container's
    // have parent 0.
    e.parent = p.container ? 0 : pack_id(p.base, 0, 2).value_or(0);
    for (const auto& run : e.runs) e.size += run.length;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace quorlin::fs::apfs
