// Free space: the by-block free-space B+tree of every AG, answered only
// after the log shows a clean unmount (otherwise the trees may be stale).
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/xfs/internal.hpp"

namespace quorlin::fs::xfs {

namespace {

constexpr uint32_t kRecordMagic = 0xFEEDBABE;
constexpr uint64_t kBasic = 512;
constexpr uint64_t kMaxBackSearch = 1024;
constexpr uint8_t kUnmountFlag = 0x20;

// CRC-32C of a block with its stored checksum field taken as zero.
bool crc_ok(Bytes b, uint64_t at) {
  std::vector<uint8_t> copy(b.begin(), b.end());
  bytes::put_le32(copy, at, 0);
  return checksum::crc32c(copy) == bytes::le32(b, at);
}

}  // namespace

bool Xfs::log_clean(uint64_t at, uint64_t n) const {
  auto basic = [&](uint64_t k) { return dev_->read_vec(at + (k % n) * kBasic, kBasic); };
  auto cycle = [&](uint64_t k) -> std::optional<uint64_t> {
    auto b = basic(k);
    if (!b || b->size() < kBasic) return std::nullopt;
    return bytes::be32(*b, 0) == kRecordMagic ? bytes::be32(*b, 4) : bytes::be32(*b, 0);
  };
  auto first = cycle(0), last = cycle(n - 1);
  if (!first || !last) return false;
  uint64_t head = n;
  if (*first != *last) {
    if (*last + 1 != *first) return false;
    uint64_t lo = 0, hi = n - 1;
    while (hi - lo > 1) {
      uint64_t mid = (lo + hi) / 2;
      auto c = cycle(mid);
      if (!c) return false;
      (*c == *first ? lo : hi) = mid;
    }
    head = hi;
  }
  std::optional<std::vector<uint8_t>> header;
  uint64_t index = 0;
  for (uint64_t k = 1; k <= std::min(n, kMaxBackSearch) && !header; ++k) {
    index = (n + head - k) % n;
    auto b = basic(index);
    if (b && b->size() >= kBasic && bytes::be32(*b, 0) == kRecordMagic) header = std::move(*b);
  }
  if (!header) return false;
  Bytes h(*header);
  uint64_t hblocks = 1;
  if (bytes::be32(h, 8) & 0x2) hblocks = std::max<uint64_t>(1, arith::div_ceil<uint64_t>(bytes::be32(h, 320), 32768));
  uint64_t data = arith::div_ceil<uint64_t>(bytes::be32(h, 12), kBasic);
  uint64_t lsn = bytes::be64(h, 16);
  // The last record must end at the head, hold one operation and carry its
  // own position. Its tail number is not compared with its own: the kernel
  // writes the unmount record with the tail of the records before it, and
  // takes the log as clean all the same.
  if ((data + index + hblocks) % n != head % n || bytes::be32(h, 40) != 1 ||
      lsn != (uint64_t(bytes::be32(h, 4)) << 32 | index))
    return false;
  auto op = basic(index + hblocks);
  return op && op->size() >= kBasic && ((*op)[9] & kUnmountFlag) != 0;
}

bool Xfs::walk_bnobt(uint64_t ag, uint64_t ag_len, uint64_t block, uint32_t level, bool is_root,
                     std::vector<std::pair<uint64_t, uint64_t>>& out) const {
  if (block == 0 || block >= ag_len) return false;
  uint64_t at = g_.ag_byte(ag, block), bs = g_.block_size;
  auto got = dev_->read_vec(at, bs);
  if (!got || got->size() < bs) return false;
  Bytes b(*got);
  uint64_t nrecs = bytes::be16(b, 6);
  if (!magic_is(b, g_.v5 ? "AB3B" : "ABTB") || bytes::be16(b, 4) != level || (nrecs == 0 && !is_root)) return false;
  if (g_.v5 && (!crc_ok(b, 52) || bytes::be64(b, 16) != at / 512 || bytes::be32(b, 48) != ag)) return false;
  uint64_t hdr = g_.v5 ? 56 : 16;
  if (level == 0) {
    if (nrecs > (bs - hdr) / 8) return false;
    for (uint64_t i = 0; i < nrecs; ++i) {
      uint64_t start = bytes::be32(b, hdr + i * 8), count = bytes::be32(b, hdr + i * 8 + 4);
      uint64_t bound = out.empty() ? arith::div_ceil(4 * g_.sector_size, bs) : out.back().first + out.back().second;
      if (count == 0 || start < bound || start + count > ag_len) return false;
      out.emplace_back(start, count);
    }
    return true;
  }
  uint64_t slots = (bs - hdr) / 12;
  if (nrecs > slots) return false;
  for (uint64_t i = 0; i < nrecs; ++i)
    if (!walk_bnobt(ag, ag_len, bytes::be32(b, hdr + slots * 8 + i * 4), level - 1, false, out)) return false;
  return true;
}

std::optional<std::vector<fs::Run>> Xfs::free_extents() {
  const Geometry& g = g_;
  auto full = arith::checked_mul(g.ag_blocks, g.ag_count - 1);
  auto last_len = full ? arith::checked_sub(g.data_blocks, *full) : std::nullopt;
  if (!last_len || *last_len < 1 || *last_len > g.ag_blocks) return std::nullopt;
  if (g.sector_size < 512 || g.block_size < g.sector_size) return std::nullopt;
  auto vol_bytes = arith::checked_mul(g.block_size, g.data_blocks);
  auto log_bytes = arith::checked_mul(g.block_size, g.log_blocks);
  if (!vol_bytes || dev_->size() < *vol_bytes || !log_bytes || g.log_start == 0) return std::nullopt;
  auto log_block = g.dev_block(g.log_start);
  if (!log_block || *log_bytes < 8192) return std::nullopt;
  uint64_t log_at = *log_block * g.block_size;
  if (!arith::range_within(log_at, *log_bytes & ~uint64_t(511), *vol_bytes)) return std::nullopt;
  if (!log_clean(log_at, *log_bytes / kBasic)) return std::nullopt;
  std::vector<fs::Run> out;
  for (uint64_t a = 0; a < g.ag_count; ++a) {
    uint64_t ag_len = a + 1 == g.ag_count ? *last_len : g.ag_blocks;
    auto agf = dev_->read_vec(g.ag_byte(a, 0) + g.sector_size, g.sector_size);
    if (!agf || agf->size() < g.sector_size) return std::nullopt;
    Bytes f(*agf);
    uint64_t levels = bytes::be32(f, 28);
    if (!magic_is(f, "XAGF") || bytes::be32(f, 4) != 1 || bytes::be32(f, 8) != a || bytes::be32(f, 12) != ag_len ||
        (g.v5 && !crc_ok(f, 216)) || levels < 1 || levels > kMaxDepth)
      return std::nullopt;
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    if (!walk_bnobt(a, ag_len, bytes::be32(f, 16), uint32_t(levels - 1), true, pairs)) return std::nullopt;
    uint64_t sum = 0;
    for (const auto& [start, count] : pairs) sum += count;
    if (sum != bytes::be32(f, 52)) return std::nullopt;
    for (const auto& [start, count] : pairs) append_run(out, (g.ag_blocks * a + start) * g.block_size, count * g.block_size);
  }
  return out;
}

}  // namespace quorlin::fs::xfs
