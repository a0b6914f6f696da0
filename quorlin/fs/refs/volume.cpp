// The boot sector, the superblock and checkpoints, the object maps, the
// label, and the translation of virtual cluster numbers.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "quorlin/arith.hpp"
#include "quorlin/fs/refs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::refs {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr uint32_t kV1Descriptor = 0x08020000;

struct SuperRefs {
  std::vector<uint64_t> list;
};

std::optional<SuperRefs> parse_super(Bytes s, bool v3) {
  uint32_t list, n, self, size;
  if (v3) {
    if (!std::equal(s.begin(), s.begin() + 4, "SUPB")) return std::nullopt;
    list = le32(s, 0x70), n = le32(s, 0x74), self = le32(s, 0x78), size = le32(s, 0x7C);
    if (list < 128 || self < 128 || size < 40 || uint64_t(self) + size > 512) return std::nullopt;
    if (!descriptor_ok(le32(s, uint64_t(self) + 32))) return std::nullopt;
  } else {
    list = le32(s, 0x50), n = le32(s, 0x54), self = le32(s, 0x58), size = le32(s, 0x5C);
    if (!v1_header(s) || list < 96 || self < 96 || self > 488 || size != 24) return std::nullopt;
    if (le64(s, 0) != le64(s, self) || le32(s, uint64_t(self) + 8) != kV1Descriptor) return std::nullopt;
  }
  if (n < 1 || uint64_t(list) + 8ull * n > 512) return std::nullopt;
  SuperRefs out;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t r = le64(s, list + 8ull * i);
    if (std::find(out.list.begin(), out.list.end(), r) == out.list.end()) out.list.push_back(r);
  }
  return out;
}

// A 3.x root reference: four cluster numbers, an accepted descriptor and a
// checksum that fits the reference.
std::optional<Ref> v3_root(Bytes c, uint64_t off, uint64_t size) {
  Bytes r = bytes::sub(c, off, size);
  Ref ref{le64(r, 0), le64(r, 8), le64(r, 16), le64(r, 24)};
  uint32_t len = le32(r, 36);
  if (!descriptor_ok(le32(r, 32)) || !(len == 4 || len % 8 == 0) || uint64_t(len) + 40 > size) return std::nullopt;
  if (ref[0] == 0) return std::nullopt;
  for (int i = 1; i < 4; ++i)
    if (ref[i - 1] == 0 && ref[i] != 0) return std::nullopt;
  return ref;
}

// The root references of one checkpoint; none when any test fails.
std::optional<std::vector<Ref>> parse_checkpoint(Bytes c, bool v3) {
  uint64_t unit = c.size();
  std::vector<Ref> out;
  if (v3) {
    if (!std::equal(c.begin(), c.begin() + 4, "CHKP") || le64(c, 0x10) != le64(c, 0x60)) return std::nullopt;
    uint64_t self = le32(c, 0x58), size = le32(c, 0x5C), n = le32(c, 0x90);
    if (self < 148 || size < 40 || self + size > unit || n < 1 || n > 64) return std::nullopt;
    if (!descriptor_ok(le32(c, self + 32))) return std::nullopt;
    uint64_t list = 0x94;
    uint64_t version = uint64_t(le16(c, 0x54)) * 100 + le16(c, 0x56);
    uint64_t pos = le32(c, 0x94), area = le32(c, 0x98);
    if (version >= 308 && pos >= 156 && 4 * n <= area && area <= 8 * n && pos + 4 * n + area <= unit) list = pos;
    if (list + 4 * n > unit) return std::nullopt;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t off = le32(c, list + 4 * i);
      if (off < 148 || off + size > unit) return std::nullopt;
      auto r = v3_root(c, off, size);
      if (!r) return std::nullopt;
      out.push_back(*r);
    }
    return out;
  }
  uint64_t self = le32(c, 0x38), n = le32(c, 0x58);
  if (le64(c, 8) != le64(c, 0x40) || !v1_header(c) || self < 92 || self + 24 > unit || le32(c, 0x3C) != 24)
    return std::nullopt;
  if (le64(c, 0) != le64(c, self) || le32(c, self + 8) != kV1Descriptor) return std::nullopt;
  if (n < 1 || n > 64 || 0x5C + 4 * n > unit) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t off = le32(c, 0x5C + 4 * i);
    if (off < 92 || off + 24 > unit) return std::nullopt;
    if (le32(c, off + 8) != kV1Descriptor || le32(c, off + 12) != 8) return std::nullopt;
    out.push_back(Ref{le64(c, off), 0, 0, 0});
  }
  return out;
}

}  // namespace

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto got = device.read_vec(0, 512);
  if (!got || got->size() < 512) return std::nullopt;
  Bytes b(*got);
  static constexpr uint8_t kName[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
  if (!std::equal(kName, kName + 8, b.begin() + 3) || !std::equal(b.begin() + 16, b.begin() + 20, "FSRS"))
    return std::nullopt;
  uint64_t sectors = le64(b, 24);
  uint32_t bps = le32(b, 32), spc = le32(b, 36);
  if (!arith::is_pow2(bps) || bps < 512 || bps > 4096 || sectors == 0 || !arith::is_pow2(spc) || spc > 128)
    return std::nullopt;
  Recognized r;
  r.size = arith::sat_mul<uint64_t>(bps, sectors);
  r.block_size = bps * spc;
  r.kind = FsKind::Refs;
  props::PropGroup g("ReFS Information");
  g.push("Sector Size", bps);
  g.push("Cluster Size", r.block_size);
  g.push("Major Version", b[40]);
  g.push("Minor Version", b[41]);
  g.push("Volume Serial", fmt::format("{:016X}", le64(b, 56)));
  g.push("Volume Size", util::human_size(r.size));
  g.push("Volume Name", "");
  r.props.push_back(std::move(g));
  return r;
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  auto fs = Refs::make(std::move(device));
  if (!fs) return fail(fs.error());
  return std::unique_ptr<FileSystem>(std::move(*fs));
}

Result<std::unique_ptr<Refs>> Refs::make(io::Device device) {
  auto rec = recognize(*device);
  if (!rec) return fail(ErrorKind::InvalidData, "not a ReFS boot sector");
  auto version = device->read_vec(0x28, 1);
  if (!version) return fail(version.error());
  std::unique_ptr<Refs> fs(new Refs(std::move(device)));
  fs->v3_ = version->at(0) >= 2;
  fs->cluster_ = rec->block_size;
  fs->size_ = rec->size;
  if (fs->v3_) {
    if (fs->cluster_ != 4096 && fs->cluster_ != 65536) return fail(ErrorKind::InvalidData, kCorrupt);
    fs->unit_ = fs->cluster_;
    fs->page_ = std::max<uint64_t>(fs->cluster_, 16384);
  } else {
    fs->unit_ = fs->page_ = kV1Unit;
  }
  fs->shift_ = fs->cluster_ == 65536 ? 11 : 15;
  std::vector<uint8_t> super(512);
  if (auto r = fs->dev_->read_at(30 * fs->unit_, super); !r) return fail(r.error());
  if (auto r = fs->load_checkpoints(super); !r) return fail(r.error());
  fs->load_objects();
  if (fs->primary_.empty()) return fail(ErrorKind::InvalidData, kCorrupt);
  fs->read_label();
  fs->props_ = rec->props;
  for (auto& g : fs->props_)
    for (auto& row : g.rows)
      if (row.label == "Volume Name") row.value = fs->label_;
  return fs;
}

Result<void> Refs::load_checkpoints(Bytes super) {
  auto refs = parse_super(super, v3_);
  if (!refs) return fail(ErrorKind::InvalidData, kCorrupt);
  for (uint64_t r : refs->list) {
    auto at = arith::checked_mul(r, unit_);
    if (r == 0 || r == UINT64_MAX || !at) continue;
    auto bytes = dev_->read_vec(*at, unit_);
    if (!bytes) continue;
    auto found = parse_checkpoint(*bytes, v3_);
    if (!found) continue;
    uint64_t k = cps_.size();
    cps_.push_back(Cp{{}, r, {}});
    if (v3_) {
      for (const Ref& ref : *found) {
        auto pg = read_page(ref, k);
        if (!pg) continue;
        uint64_t table = le64(pg->bytes, 72);
        if (table != 11 && table != 12) continue;
        Walk w;
        w.cp = k;
        tree_into(ref, w);
        for (const Rec& row : w.rows) {
          if (row.raw) continue;
          Bytes rb(row.bytes);
          Bytes v = kv_value(rb);
          if (le16(rb, 4) != le16(rb, 10) || le16(rb, 6) < 16 || v.size() < 96 || v.size() > 448) continue;
          uint64_t e = le64(v, 24);
          if (e != le64(v, v.size() - 8) || e < 1 || e > 0xFFFFFFFFull) continue;
          cps_[k].containers[le64(v, 0)] = {le64(v, v.size() - 16), e};
        }
        break;
      }
    }
    for (const Ref& ref : *found)
      if (auto pg = read_page(ref, k)) cps_[k].roots.push_back({le64(pg->bytes, v3_ ? 72 : 24), ref});
  }
  if (cps_.empty()) return fail(ErrorKind::InvalidData, kCorrupt);
  return {};
}

void Refs::load_objects() {
  for (uint64_t k = 0; k < cps_.size(); ++k) {
    const Ref* table = nullptr;
    for (const auto& [id, ref] : cps_[k].roots)
      if (id == 2) {
        table = &ref;
        break;
      }
    if (!table) continue;
    std::unordered_map<uint64_t, Obj> live, dead;
    for (const Rec& row : tree(*table, true, k).value_or(std::vector<Rec>{})) {
      if (row.raw) continue;
      Bytes key = kv_key(row.bytes), v = kv_value(row.bytes);
      if (key.size() != 16 || v.size() < (v3_ ? 64u : 8u)) continue;
      Obj o;
      o.cp = k;
      o.ref = v3_ ? Ref{le64(v, 32), le64(v, 40), le64(v, 48), le64(v, 56)} : Ref{le64(v, 0), 0, 0, 0};
      (row.deleted ? dead : live)[le64(key, 8)] = o;
    }
    if (k == 0) {
      primary_ = std::move(live);
      for (const auto& [id, o] : dead) fallback_[id] = o;
    } else {
      for (const auto& [id, o] : live) fallback_.emplace(id, o);
      for (const auto& [id, o] : dead) fallback_.emplace(id, o);
    }
  }
  for (const auto& [id, o] : primary_) fallback_.erase(id);
}

void Refs::read_label() {
  auto o = object(1280);
  if (!o) return;
  for (const Rec& row : tree(o->ref, false, o->cp).value_or(std::vector<Rec>{})) {
    if (row.raw) continue;
    Bytes key = kv_key(row.bytes);
    if (key.size() == 8 && le64(key, 0) == 0x510) label_ = util::utf16le_str(kv_value(row.bytes));
  }
}

std::optional<uint64_t> Refs::translate(uint64_t c, uint64_t k) const {
  if (k >= cps_.size()) return std::nullopt;
  const auto& map = cps_[k].containers;
  if (map.empty()) return c;
  uint64_t i = c >> shift_;
  if (i == 0 || i < map.begin()->first) return c;
  auto it = map.find(i);
  if (it == map.end()) return std::nullopt;
  uint64_t o = c & ((uint64_t(1) << shift_) - 1);
  if (o >= it->second.second) return std::nullopt;
  return arith::checked_add(it->second.first, o);
}

std::optional<Obj> Refs::object(uint64_t id) const {
  if (auto it = primary_.find(id); it != primary_.end()) return it->second;
  if (auto it = fallback_.find(id); it != fallback_.end()) return it->second;
  return std::nullopt;
}

std::optional<Ref> Refs::root_of(uint64_t table) const {
  if (cps_.empty()) return std::nullopt;
  for (const auto& [id, ref] : cps_[0].roots)
    if (id == table) return ref;
  return std::nullopt;
}

std::string object_name(uint64_t id) {
  switch (id) {
    case 7: return "$UpCaseMeta1";
    case 8: return "$UpCaseMeta2";
    case 9: return "$LogFileMeta1";
    case 10: return "$LogFileMeta2";
    case 1280: return "$VolumeInfo";
    case 1281: return "$VolumeInfo2";
    case 1312: return "$VolumeInfoMeta";
    case 1536: return ".";
    default: return "$Object" + std::to_string(id);
  }
}

}  // namespace quorlin::fs::refs
