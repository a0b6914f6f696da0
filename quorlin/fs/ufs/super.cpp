// The superblock: finding it in either byte order, its properties, opening
// the volume, inode addresses and the simple volume operations.
#include <limits>

#include "quorlin/arith.hpp"
#include "quorlin/fs/hfs.hpp"
#include "quorlin/fs/ufs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::ufs {

namespace {

constexpr uint64_t kCandidates[] = {8192, 65536, 262144, 0};

// Magic values as a little-endian u32 at 1372.
constexpr uint32_t kMagicUfs1 = 0x00011954;
constexpr uint32_t kMagicUfs2 = 0x19540119;
constexpr uint32_t kMagicUfs1Swapped = 0x54190100;
constexpr uint32_t kMagicUfs2Swapped = 0x19015419;

struct Kind {
  bool ufs2;
  bool big_endian;
};

std::optional<Kind> magic_kind(Bytes b) {
  switch (bytes::le32(b, 1372)) {
    case kMagicUfs1: return Kind{false, false};
    case kMagicUfs2: return Kind{true, false};
    case kMagicUfs1Swapped: return Kind{false, true};
    case kMagicUfs2Swapped: return Kind{true, true};
    default: return std::nullopt;
  }
}

bool geometry_ok(uint64_t ncg, uint64_t bsize, uint64_t fsize, uint64_t frag) {
  return arith::is_pow2(bsize) && bsize >= 4096 && bsize <= 65536 && arith::is_pow2(fsize) && fsize >= 512 &&
         fsize <= bsize && frag >= 1 && frag <= 8 && ncg != 0 && bsize / fsize == frag;
}

}  // namespace

std::optional<std::pair<Recognized, RawSb>> find_sb(const io::BlockIo& device) {
  for (uint64_t at : kCandidates) {
    auto got = device.read_vec(at, kSbSize);
    if (!got || got->size() < kSbSize) continue;
    Bytes b(*got);
    auto kind = magic_kind(b);
    if (!kind) continue;
    Sb probe;
    probe.big_endian = kind->big_endian;
    uint64_t ncg = probe.r32(b, 44), bsize = probe.r32(b, 48), fsize = probe.r32(b, 52), frag = probe.r32(b, 56);
    uint64_t ipg = probe.r32(b, 184);
    if (!geometry_ok(ncg, bsize, fsize, frag)) continue;
    int64_t time;
    uint64_t size;
    std::string label;
    if (kind->ufs2) {
      time = static_cast<int64_t>(probe.r64(b, 1072));
      size = probe.r64(b, 1080);
      label = util::fixed_str(bytes::sub(b, 680, 32));
    } else {
      time = probe.r32(b, 32);
      size = probe.r32(b, 36);
    }
    if (size == 0) continue;
    uint64_t bytes_total = arith::sat_mul(size, fsize);
    props::PropGroup g("UFS/FFS Information");
    g.push("Block Size", bsize);
    g.push("Fragment Size", fsize);
    g.push("Blocks Per Volume", size / frag);
    g.push("Fragments Per Volume", size);
    g.push("Cylinder Groups Per Volume", ncg);
    g.push("INodes Per Volume", ipg * ncg);
    g.push("First SuperBlock Offset", at);
    g.push("Last Mount Point", util::fixed_str(bytes::sub(b, 212, 468)));
    g.push("Volume Name", label);
    g.push("Last Write Time", hfs::fmt_unix(time));
    g.push("Volume Size", util::human_size(bytes_total));
    g.push("Byte order", kind->big_endian ? "Big endian" : "Little endian");
    Recognized r;
    r.label = label;
    r.props.push_back(std::move(g));
    r.size = bytes_total;
    r.block_size = static_cast<uint32_t>(fsize);
    r.kind = kind->ufs2 ? FsKind::Ufs2 : FsKind::Ufs1;
    return std::pair{std::move(r), RawSb{std::move(*got), kind->big_endian, at}};
  }
  return std::nullopt;
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  if (auto found = find_sb(device)) return std::move(found->first);
  return std::nullopt;
}

Sb Sb::from_raw(const RawSb& raw, bool ufs2) {
  Sb s;
  s.big_endian = raw.big_endian;
  Bytes b(raw.bytes);
  s.cblkno = s.r32(b, 12);
  s.iblkno = s.r32(b, 16);
  s.cgoffset = s.r32(b, 24);
  s.cgmask = s.r32(b, 28);
  s.ncg = s.r32(b, 44);
  s.bsize = s.r32(b, 48);
  s.fsize = s.r32(b, 52);
  s.frag = s.r32(b, 56);
  s.cgsize = s.r32(b, 160);
  s.ipg = s.r32(b, 184);
  s.fpg = s.r32(b, 188);
  s.clean = bytes::u8(b, 209);
  s.ufs2 = ufs2;
  if (ufs2) {
    s.size = s.r64(b, 1080);
    s.free = arith::sat_add(arith::sat_mul(s.r64(b, 1016), s.frag), s.r64(b, 1032));
    s.cg_ckhash = (s.r32(b, 1308) & 0x2) != 0;
  } else {
    s.size = s.r32(b, 36);
    s.free = uint64_t(s.r32(b, 196)) * s.frag + s.r32(b, 204);
    s.old_format = s.r32(b, 1324) != 2;
  }
  // UFS1 keeps its soft-updates flag in the 32-bit flags word only when the
  // old flag byte says that word is in use.
  if (ufs2 || (bytes::u8(b, 211) & 0x80)) s.soft_updates = (s.r32(b, 1312) & 6) == 2;
  return s;
}

std::optional<uint64_t> Sb::ino_offset(uint64_t n) const {
  uint64_t c = n / ipg;
  if (c >= ncg) return std::nullopt;
  uint64_t i = n % ipg, s = inode_size(), p = bsize / s;
  using arith::sat_add, arith::sat_mul;
  uint64_t a = sat_add(sat_add(sat_mul(c, fpg), iblkno), sat_mul(i / p, frag));
  if (!ufs2) a = sat_add(a, sat_mul(cgoffset, c & ~cgmask));
  if (a >= size) return std::nullopt;
  return arith::checked_add(arith::sat_mul(a, fsize), (i % p) * s);
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  auto found = find_sb(*device);
  if (!found) return fail(ErrorKind::InvalidData, "not a UFS volume");
  Sb sb = Sb::from_raw(found->second, found->first.kind == FsKind::Ufs2);
  if (sb.fsize < 1 || sb.fsize > sb.bsize || sb.ipg == 0 || sb.fpg == 0)
    return fail(ErrorKind::InvalidData, "not a UFS volume");
  return std::make_unique<Ufs>(std::move(found->first), sb, std::move(device));
}

std::optional<std::pair<uint64_t, uint64_t>> Ufs::usage() {
  return std::pair{sb_.size, arith::sat_sub(sb_.size, sb_.free)};
}

}  // namespace quorlin::fs::ufs
