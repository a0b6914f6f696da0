// APFS container superblocks and checkpoint maps found during the pass: a
// checkpoint map directly followed by the superblock of its transaction is
// one find; every other window goes to the node parser.
#include <algorithm>
#include <cstring>
#include <optional>

#include "quorlin/bytes.hpp"
#include "quorlin/scan/records/apfs/apfs_scan.hpp"

namespace quorlin::scan::scnfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

constexpr uint64_t kNone = ~uint64_t(0);
bool bad(uint64_t v) { return v == 0 || v == kNone; }

struct Cpm {
  std::vector<uint64_t> free_queue;
  uint64_t xid = 0, own = 0, sm_address = 0, sm_blocks = 0;
  uint32_t block = 0;
};

struct Find {
  uint64_t position = 0;
  std::optional<std::vector<uint8_t>> super;
  std::optional<Cpm> map;
};

// Faults of a type word (type u16, byte 2, byte 5, u16 at 6) scored like
// an object header's.
int type_penalty(Bytes b, size_t at) {
  const uint16_t type = le16(b, at);
  return (type < 1 || type > 255 ? 2 : 0) + (b[at + 2] ? 1 : 0) + (b[at + 5] ? 2 : 0) + (le16(b, at + 6) ? 1 : 0);
}

std::optional<Cpm> cpm(Bytes w) {
  const uint32_t c = le32(w, 36);
  if (c < 1 || c > 1637) return std::nullopt;
  const uint64_t d = ((w.size() - 40) % 65536) / 40, e = std::min<uint64_t>(c, d);
  uint64_t faults = 0;
  for (uint64_t i = 0; i < e; ++i) {
    const size_t at = size_t(40 + 40 * i);
    const uint32_t size = le32(w, at + 8);
    faults += type_penalty(w, at) >= 2;
    faults += size < 4096 || size % 4096;
    faults += bad(le64(w, at + 24));
    faults += bad(le64(w, at + 32));
  }
  for (uint64_t i = c; i < std::min<uint64_t>(e + c, d); ++i)
    faults += !bytes::all_equal(w.subspan(size_t(40 + 40 * i), 40), 0);
  if (faults > (e + 3) / 4) return std::nullopt;
  std::vector<size_t> kept;
  uint64_t f = 0;
  for (uint64_t i = 0; i < e; ++i) {
    const size_t at = size_t(40 + 40 * i);
    const uint32_t size = le32(w, at + 8);
    if (le64(w, at + 32) == 0 || size == 0) continue;
    kept.push_back(at);
    if (size % 4096 == 0) f = f ? std::min<uint64_t>(f, size) : size;
  }
  if (kept.empty() || f == 0) return std::nullopt;
  f = std::min<uint64_t>(f, 65536);
  Cpm m;
  const uint64_t used = (40 + 40 * e + 4095) / 4096 * 4096;
  const uint64_t block = std::max(f, used);
  std::erase_if(kept, [&](size_t at) { return le32(w, at + 8) % block != 0; });
  if (kept.empty() || block > w.size()) return std::nullopt;
  m.block = uint32_t(block);
  for (size_t at : kept) {
    const uint16_t type = le16(w, at);
    const uint64_t oid = le64(w, at + 24), addr = le64(w, at + 32);
    if (type == 5) m.sm_blocks = le32(w, at + 8) / block, m.sm_address = addr;
    if ((oid >> 63) || le16(w, at + 4) != 9) continue;
    if (type == 3) m.free_queue.insert(m.free_queue.end(), {oid, addr});
    else if (type == 2) m.free_queue.insert(m.free_queue.end(), {oid | uint64_t(1) << 63, addr});
  }
  m.xid = le64(w, 16);
  m.own = (w[27] & 0x40) ? le64(w, 8) : 0;
  return m;
}

void put(std::vector<uint8_t>& v, uint64_t x, size_t width) {
  for (size_t i = 0; i < width; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

std::vector<uint8_t> apfs_super(const std::optional<std::vector<uint8_t>>& super, const std::optional<Cpm>& map,
                                uint64_t position) {
  std::vector<uint8_t> zero(1408, 0);
  std::vector<uint8_t> blk = super ? *super : zero;
  if (blk.size() < 1408) blk.resize(1408, 0);
  Bytes s(blk);
  std::vector<uint8_t> v;
  put(v, position, 8);
  put(v, super ? le32(s, 36) : map ? map->block : 0, 4);
  put(v, le64(s, 40), 8);
  put(v, le64(s, 112), 8);
  put(v, le32(s, 104), 8);
  put(v, le64(s, 120), 8);
  put(v, le32(s, 108), 8);
  v.insert(v.end(), s.begin() + 72, s.begin() + 88);
  put(v, super ? le64(s, 16) : map ? map->xid : 0, 8);
  put(v, le64(s, 160), 8);
  const uint64_t kb_start = le64(s, 1296), kb_count = le64(s, 1304);
  const bool keybag = kb_start && kb_count && ((le64(s, 1264) & 0x4) || kb_count < 8);
  put(v, keybag ? kb_start : 0, 8);
  put(v, keybag ? kb_count : 0, 8);
  const uint64_t mk_start = le64(s, 1392), mk_count = le64(s, 1400);
  const bool locker = mk_count >= 1 && mk_count <= 7;
  put(v, locker ? mk_start : 0, 8);
  put(v, locker && mk_start ? mk_count : 0, 8);
  put(v, le64(s, 1272), 8);
  if (bytes::all_equal(s.subspan(1280, 16), 0)) {
    v.insert(v.end(), 40, 0);
  } else {
    v.insert(v.end(), s.begin() + 1280, s.begin() + 1296);
    put(v, le64(s, 1368), 8);
    put(v, le64(s, 1376), 8);
    put(v, le64(s, 1352), 8);
  }
  auto vols = super ? nx_volumes(s) : std::vector<uint64_t>{};
  put(v, vols.size(), 4);
  for (uint64_t id : vols) put(v, id, 8);
  put(v, map ? map->own : 0, 8);
  put(v, map ? map->sm_address : 0, 8);
  put(v, map ? map->sm_blocks : 0, 8);
  put(v, map ? map->free_queue.size() : 0, 4);
  if (map)
    for (uint64_t q : map->free_queue) put(v, q, 8);
  return v;
}

// Finds kept in one scan: more than any real drive holds.
constexpr size_t kMaxFinds = size_t(1) << 20;

// Only these object types can pass any of the scan's tests: most
// positions end here at the cost of one load.
bool takes_type(Bytes w) {
  const uint16_t type = le16(w, 24);
  return type == 1 || type == 2 || type == 3 || type == 11 || type == 12;
}

}  // namespace

bool obj_ok(Bytes b) {
  if (b.size() < 32 || bad(le64(b, 8)) || bad(le64(b, 16))) return false;
  const uint16_t type = le16(b, 24);
  int penalty = (type < 1 || type > 255 ? 2 : 0) + (b[26] ? 1 : 0) + (b[29] ? 2 : 0) + (le16(b, 30) ? 1 : 0);
  return penalty < 3;
}

bool nx_ok(Bytes b) {
  if (b.size() < 184 || !obj_ok(b) || le16(b, 24) != 1 || std::memcmp(b.data() + 32, "NXSB", 4) != 0) return false;
  const uint32_t bs = le32(b, 36);
  if (bs < 4096 || bs > 65536) return false;
  int faults = bad(le64(b, 40)) + bad(le64(b, 88)) + bad(le64(b, 96)) + bad(le64(b, 152)) + bad(le64(b, 160)) +
               (le32(b, 180) > 100);
  return faults < 3;
}

std::vector<uint64_t> nx_volumes(Bytes b) {
  std::vector<uint64_t> out;
  const uint32_t n = std::min<uint32_t>(le32(b, 180), 100);
  for (uint32_t i = 0; i < n; ++i)
    if (uint64_t id = le64(b, 184 + 8 * i)) out.push_back(id);
  return out;
}

struct ApfsSupers::State {
  explicit State(uint64_t now) : nodes(now) {}
  std::optional<uint64_t> next;
  std::vector<Find> finds;
  scnapfs::ApfsNodes nodes;

  uint64_t examine(uint64_t r, Bytes w) {
    if (!takes_type(w)) return 0;
    const uint16_t type = le16(w, 24);
    if (obj_ok(w) && type == 12) {
      if (auto m = cpm(w)) {
        const uint64_t block = m->block;
        if (finds.size() < kMaxFinds) finds.push_back({r, std::nullopt, std::move(*m)});
        return block;
      }
    }
    if (nx_ok(w)) {
      const uint32_t bs = le32(w, 36);
      std::vector<uint8_t> copy(w.begin(), w.begin() + std::min<size_t>(w.size(), bs));
      if (!finds.empty()) {
        Find& last = finds.back();
        if (!last.super && last.map &&
            (last.map->own || last.map->sm_blocks || !last.map->free_queue.empty()) &&
            last.map->xid == le64(w, 16) && last.position + bs == r) {
          last.super = std::move(copy);
          return bs;
        }
      }
      if (finds.size() < kMaxFinds) finds.push_back({r, std::move(copy), std::nullopt});
      return bs;
    }
    return nodes.parse(r, w);
  }
};

ApfsSupers::ApfsSupers(uint64_t now) : s_(std::make_unique<State>(now)) {}
ApfsSupers::~ApfsSupers() = default;
ApfsSupers::ApfsSupers(ApfsSupers&&) noexcept = default;

bool ApfsSupers::may_take(Bytes b) { return b.size() >= 4096 && takes_type(b); }

bool ApfsSupers::on_grid(uint64_t position) const { return !s_->next || ((*s_->next - position) & 511) == 0; }

void ApfsSupers::feed(uint64_t position, Bytes bytes) {
  State& s = *s_;
  uint64_t r = s.next.value_or(position);
  if (r < position) r += (position - r + 511) / 512 * 512;
  while (r < position + 512) {
    const uint64_t off = r - position;
    const uint64_t remaining = off < bytes.size() ? bytes.size() - off : 0;
    if (remaining < 4096) {
      r += 512;
      continue;
    }
    Bytes w = bytes.subspan(size_t(off), size_t(std::min<uint64_t>(remaining, 65536)));
    const uint64_t b = s.examine(r, w);
    r += b > 512 ? b : 512;
  }
  s.next = r;
}

std::vector<ScanRecord> ApfsSupers::finish() {
  std::vector<ScanRecord> out;
  for (const Find& f : s_->finds) out.push_back({0x501, apfs_super(f.super, f.map, f.position)});
  auto nodes = s_->nodes.finish();
  out.insert(out.end(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
  s_->finds.clear();
  return out;
}

}  // namespace quorlin::scan::scnfs
