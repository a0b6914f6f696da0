// The container: superblock choice, space manager, volumes, snapshots and
// older checkpoints; recognition and opening.
#include <algorithm>

#include <fmt/format.h>

#include "quorlin/arith.hpp"
#include "quorlin/fs/apfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::apfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

constexpr uint32_t kMagicNxsb = 0x4253584E;
constexpr uint32_t kMagicApsb = 0x42535041;
constexpr size_t kMaxSnapshots = 1024;
constexpr size_t kMaxOlder = 16;

std::string name_at(Bytes b, uint64_t off, uint64_t len) { return util::utf8_str(bytes::sub(b, off, len)); }

struct Snap {
  uint64_t xid;
  uint64_t addr;
  std::string name;
};

std::vector<Snap> snapshots(const Rd& rd, uint64_t tree) {
  std::vector<Snap> out;
  BlockSet visited;
  rd.walk(physical_ctx(tree), tree, 0, false, 0, visited, [&](Bytes k, Bytes v) {
    if (key_type(k) == 1 && v.size() >= 50) {
      uint16_t len = le16(v, 48);
      std::string name = v.size() < 50u + len ? std::string() : name_at(v, 50, len);
      out.push_back({key_oid(k), le64(v, 8), std::move(name)});
    }
    return out.size() < kMaxSnapshots;
  });
  return out;
}

}  // namespace

std::string uuid_str(std::span<const uint8_t> b) {
  std::string s;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    uint8_t v = i < b.size() ? b[i] : 0;
    s += hex[v >> 4];
    s += hex[v & 15];
  }
  return s;
}

std::optional<std::pair<uint64_t, Block>> Rd::vsb(Bytes sb, uint32_t i) const {
  uint64_t oid = le64(sb, 184 + 8 * uint64_t(i));
  if (oid == 0) return std::nullopt;
  auto root = omap_tree(le64(sb, 160));
  if (!root) return std::nullopt;
  uint64_t xid = le64(sb, 16);
  auto m = omap_lookup(*root, oid, xid, xid);
  if (!m) return std::nullopt;
  auto block = typed(m->first, kTypeApsb);
  if (!block || le32(*block, 32) != kMagicApsb) return std::nullopt;
  return std::pair{m->first, block};
}

std::optional<Ctx> Rd::ctx(Bytes vsb, uint64_t xid, Key key) const {
  Ctx c;
  if (!(le32(vsb, 116) & 0x40000000)) {
    auto root = omap_tree(le64(vsb, 128));
    if (!root) return std::nullopt;
    c.omap_root = *root;
  }
  c.omap_xid = c.xid = xid;
  c.root = le64(vsb, 136);
  c.key = std::move(key);
  c.plain_keys = false;
  return c;
}

namespace {

std::optional<std::vector<uint8_t>> find_spaceman(const Rd& rd, Bytes sb, const std::vector<Block>& maps) {
  uint64_t oid = le64(sb, 152);
  uint64_t xid = le64(sb, 16);
  for (const auto& m : maps) {
    if (le64(*m, 16) != xid) continue;
    uint64_t n = std::min<uint64_t>(le32(*m, 36), (m->size() - 40) / 40);
    for (uint64_t j = 0; j < n; ++j) {
      Bytes e = bytes::sub(*m, 40 + 40 * j, 40);
      if (le64(e, 24) != oid) continue;
      uint64_t size = le32(e, 8);
      uint64_t blocks = std::clamp<uint64_t>(arith::div_ceil(size, rd.block_size), 1, 64);
      auto u = rd.translate(le64(e, 32));
      if (!u || *u >= rd.block_count || blocks > rd.block_count - *u) return std::nullopt;
      auto got = rd.device->read_vec(*u * rd.block_size, blocks * rd.block_size);
      if (!got) return std::nullopt;
      uint64_t len = std::min<uint64_t>(std::max(size, rd.block_size), got->size());
      if (len < 160) return std::nullopt;
      got->resize(len);
      if (!checksum_ok(*got)) return std::nullopt;
      return std::move(*got);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Meta> load(const io::BlockIo& device, std::optional<std::span<const uint8_t>> password) {
  auto first = device.read_vec(0, 4096);
  if (!first || first->size() < 4096 || le32(*first, 32) != kMagicNxsb) return std::nullopt;
  uint32_t bs = le32(*first, 36);
  if (!arith::is_pow2(bs) || bs < 4096 || bs > 65536) return std::nullopt;
  if (bs > 4096) {
    first = device.read_vec(0, bs);
    if (!first || first->size() < bs) return std::nullopt;
  }
  if (!checksum_ok(*first) || le64(*first, 40) == 0) return std::nullopt;
  auto block0 = std::make_shared<const std::vector<uint8_t>>(std::move(*first));

  Rd rd;
  rd.device = &device;
  rd.block_size = bs;
  rd.block_count = device.size() / bs;

  std::vector<Block> cands{block0};
  std::vector<Block> maps;
  uint32_t desc_count = le32(*block0, 104);
  if (desc_count != 0 && !(desc_count & 0x80000000u)) {
    uint64_t base = le64(*block0, 112);
    uint64_t n = std::min<uint64_t>(desc_count, 65536);
    for (uint64_t k = 0; k < n; ++k) {
      auto b = rd.obj(base + k);
      if (!b) continue;
      uint16_t t = uint16_t(le32(*b, 24));
      if (t == kTypeCheckpointMap) maps.push_back(b);
      else if (t == kTypeNxsb && le32(*b, 32) == kMagicNxsb) cands.push_back(b);
    }
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Block& a, const Block& b) {
    return le64(*a, 16) > le64(*b, 16);
  });
  cands.erase(std::unique(cands.begin(), cands.end(),
                          [](const Block& a, const Block& b) { return le64(*a, 16) == le64(*b, 16); }),
              cands.end());
  size_t chosen = 0;
  for (size_t i = 0; i < cands.size(); ++i)
    if (rd.omap_tree(le64(*cands[i], 160))) {
      chosen = i;
      break;
    }
  Block sb = cands[chosen];

  Meta meta;
  meta.spaceman = find_spaceman(rd, *sb, maps);
  if ((le64(*sb, 64) & 0x100) && meta.spaceman) {
    uint64_t t = le64(*meta.spaceman, 96);
    if (rd.block_count >= t) meta.tier2 = rd.block_count - t;
  }
  rd.tier2 = meta.tier2;

  uint64_t X = le64(*sb, 16);
  uint32_t maxvols = std::min<uint32_t>(le32(*sb, 180), 100);
  for (uint32_t i = 0; i < maxvols; ++i) {
    auto found = rd.vsb(*sb, i);
    if (!found) continue;
    const Block& vsb = found->second;
    Vol live;
    live.encrypted = !(le64(*vsb, 264) & 1);
    if (password && live.encrypted) live.key = unlock(rd, *sb, *vsb, *password);
    live.ctx = rd.ctx(*vsb, X, live.key);
    if (uint64_t f = le64(*vsb, 1032)) {
      Ctx c = physical_ctx(f);
      c.xid = X;
      live.fext = c;
    }
    live.name = name_at(*vsb, 704, 256);
    live.uuid = uuid_str(bytes::sub(*vsb, 240, 16));
    live.sb = vsb;
    live.addr = found->first;

    std::vector<Vol> snaps;
    if (live.ctx) {
      for (auto& s : snapshots(rd, le64(*vsb, 152))) {
        if (s.xid > X) continue;
        auto ssb = rd.typed(s.addr, kTypeApsb);
        if (!ssb || le32(*ssb, 32) != kMagicApsb) continue;
        Vol row;
        row.ctx = live.ctx;
        if (uint64_t r = le64(*ssb, 136)) row.ctx->root = r;
        row.ctx->xid = s.xid;
        row.name = s.name.empty() ? fmt::format("{} @{}", live.name, s.xid) : s.name;
        row.uuid = live.uuid;
        row.sb = ssb;
        row.key = live.key;
        row.addr = s.addr;
        row.encrypted = live.encrypted;
        row.snapshot = true;
        snaps.push_back(std::move(row));
      }
    }
    for (size_t c = chosen + 1; c < cands.size() && c <= chosen + kMaxOlder; ++c) {
      auto old = rd.vsb(*cands[c], i);
      if (!old || !std::equal(old->second->begin() + 240, old->second->begin() + 256, vsb->begin() + 240)) continue;
      if (auto ctx = rd.ctx(*old->second, le64(*cands[c], 16), live.key)) live.older.push_back(*ctx);
    }
    meta.rows.push_back(std::move(live));
    for (auto& s : snaps) meta.rows.push_back(std::move(s));
  }
  meta.tier2 = rd.tier2;
  meta.uuid = uuid_str(bytes::sub(*block0, 72, 16));
  meta.sb = sb;
  meta.blocks = le64(*block0, 40);
  meta.dev_blocks = rd.block_count;
  meta.block_size = bs;
  return meta;
}

std::vector<props::PropGroup> Meta::props() const {
  std::vector<props::PropGroup> out;
  std::string first = rows.empty() ? std::string() : rows[0].name;
  out.push_back(props::PropGroup("APFS Information")
                    .row("Block Size", block_size)
                    .row("Blocks Per Volume", blocks)
                    .row("Unique Filesystem ID", uuid)
                    .row("Volume Size", util::human_size(arith::sat_mul<uint64_t>(block_size, blocks)))
                    .row("Volume Name", first));
  for (const auto& r : rows)
    out.push_back(props::PropGroup("APFS Information")
                      .row("Volume Name", r.name)
                      .row("Unique Filesystem ID", r.uuid)
                      .row("Encrypted", r.encrypted ? "Yes" : "No"));
  return out;
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto meta = load(device, std::nullopt);
  if (!meta) return std::nullopt;
  Recognized r;
  r.label = meta->rows.empty() ? std::string() : meta->rows[0].name;
  r.props = meta->props();
  r.size = arith::sat_mul<uint64_t>(meta->block_size, meta->blocks);
  r.block_size = meta->block_size;
  r.kind = FsKind::Apfs;
  return r;
}

Result<std::unique_ptr<FileSystem>> open_inner(io::Device device, std::optional<std::span<const uint8_t>> password) {
  auto meta = load(*device, password);
  if (!meta) return fail(ErrorKind::InvalidData, "not an APFS container");
  return std::make_unique<Apfs>(std::move(*meta), std::move(device));
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) { return open_inner(std::move(device), std::nullopt); }

Rd Apfs::rd() const {
  Rd r;
  r.tier2 = meta_.tier2;
  r.device = io_.get();
  r.cache = &cache_;
  r.block_size = meta_.block_size;
  r.block_count = meta_.dev_blocks;
  return r;
}

std::optional<FileId> row_root(const FileSystem& fs, size_t volume, const std::optional<std::string>& snapshot) {
  auto* a = dynamic_cast<const Apfs*>(&fs);
  if (!a) return std::nullopt;
  const auto& rows = a->meta().rows;
  size_t live = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].snapshot) continue;
    if (live++ != volume) continue;
    if (!snapshot) return pack_id(r, 0, 2);
    for (size_t s = r + 1; s < rows.size() && rows[s].snapshot; ++s)
      if (rows[s].name == *snapshot) return pack_id(s, 0, 2);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorlin::fs::apfs
