// Free space from the cylinder groups' free-fragment maps.
#include "quorlin/arith.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/ufs/internal.hpp"

namespace quorlin::fs::ufs {

namespace {

constexpr uint32_t kCgMagic = 0x00090255;
constexpr uint64_t kCgHeader = 168;
constexpr uint64_t kCkhashAt = 132;

}  // namespace

std::optional<std::vector<fs::Run>> Ufs::free_extents() {
  // The maps are only trusted on a volume that was unmounted cleanly or
  // runs soft updates.
  if (!(sb_.clean == 1 || sb_.clean == 2 || (sb_.clean == 0 && sb_.soft_updates))) return std::nullopt;
  if (sb_.cgsize < kCgHeader || sb_.cgsize > sb_.bsize) return std::nullopt;
  auto bytes_total = arith::checked_mul(sb_.size, sb_.fsize);
  if (!bytes_total || *bytes_total > dev_->size()) return std::nullopt;
  auto span = arith::checked_mul(sb_.ncg, sb_.fpg);
  if (!span || *span < sb_.size || (sb_.ncg - 1) * sb_.fpg >= sb_.size) return std::nullopt;

  std::vector<fs::Run> out;
  std::vector<uint8_t> cg(sb_.cgsize);
  for (uint64_t g = 0; g < sb_.ncg; ++g) {
    auto frag = arith::checked_add(sb_.cblkno, g * sb_.fpg);
    if (frag && !sb_.ufs2) {
      auto shift = arith::checked_mul(sb_.cgoffset, g & ~sb_.cgmask);
      frag = shift ? arith::checked_add(*frag, *shift) : std::nullopt;
    }
    auto at = frag ? arith::checked_mul(*frag, sb_.fsize) : std::nullopt;
    if (!at || !dev_->read_at(*at, cg)) return std::nullopt;
    Bytes b(cg);
    const uint64_t count = std::min(sb_.size - g * sb_.fpg, sb_.fpg);
    const uint64_t map = sb_.r32(b, 96);
    if (sb_.r32(b, 4) != kCgMagic || sb_.r32(b, 12) != g || map < kCgHeader || sb_.r32(b, 20) != count)
      return std::nullopt;
    if (sb_.cg_ckhash) {
      std::vector<uint8_t> copy(cg);
      bytes::put_le32(copy, kCkhashAt, 0);
      uint32_t reg = checksum::crc32c(copy, 0xFFFFFFFFu, false);
      uint32_t stored = sb_.r32(b, kCkhashAt);
      if (stored != reg && stored != ~reg) return std::nullopt;
    }
    const uint64_t map_len = arith::div_ceil<uint64_t>(count, 8);
    if (!bytes::fits(b, map, map_len)) return std::nullopt;
    std::vector<uint8_t> used(b.begin() + static_cast<ptrdiff_t>(map),
                              b.begin() + static_cast<ptrdiff_t>(map + map_len));
    for (uint8_t& v : used) v = static_cast<uint8_t>(~v);
    for (const fs::Run& r : free_runs(used, count, false, g * sb_.fpg * sb_.fsize, sb_.fsize))
      append_run(out, r.offset, r.length);
  }
  return out;
}

}  // namespace quorlin::fs::ufs
