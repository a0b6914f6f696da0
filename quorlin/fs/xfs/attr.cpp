// Extended attributes: the inline (shortform) form and attribute leaf
// blocks with local and remote values.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/xfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::xfs {

namespace {

constexpr uint64_t kMaxValue = 65536;
constexpr uint64_t kBlocksPerRun = 65536;
constexpr uint64_t kRemoteHeader = 56;
constexpr uint8_t kLocal = 0x1, kIncomplete = 0x80;

using Attrs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

std::vector<uint8_t> copy(Bytes b) { return {b.begin(), b.end()}; }

Attrs shortform(Bytes fork) {
  Attrs out;
  uint64_t count = bytes::u8(fork, 2);
  for (uint64_t k = 0, pos = 4; k < count && pos + 3 <= fork.size(); ++k) {
    uint64_t nlen = fork[pos], vlen = fork[pos + 1];
    uint8_t flags = fork[pos + 2];
    if (pos + 3 + nlen + vlen > fork.size()) break;
    out.emplace_back(attr_name(flags, fork.subspan(pos + 3, nlen)), copy(fork.subspan(pos + 3 + nlen, vlen)));
    pos += 3 + nlen + vlen;
  }
  return out;
}

}  // namespace

std::string attr_name(uint8_t flags, Bytes name) {
  const char* prefix = (flags & 0x2) ? "trusted." : (flags & 0x4) ? "security." : (flags & 0x8) ? "parent." : "user.";
  return prefix + util::utf8_str(name);
}

std::vector<uint8_t> Xfs::remote_value(const Runs& runs, uint64_t value_block, uint64_t length) const {
  uint64_t wanted = std::min(length, kMaxValue), bs = g_.block_size;
  uint64_t payload = g_.v5 ? bs - kRemoteHeader : bs;
  uint64_t span = bs * arith::div_ceil(wanted, payload);
  auto got = gather(runs, arith::sat_mul(value_block, bs), span);
  if (!got) return {};
  if (!g_.v5) {
    got->resize(std::min<uint64_t>(wanted, got->size()));
    return std::move(*got);
  }
  std::vector<uint8_t> out;
  for (uint64_t at = 0; at < got->size() && out.size() < wanted; at += bs) {
    auto piece = bytes::sub(*got, at + kRemoteHeader, payload);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  out.resize(std::min<uint64_t>(wanted, out.size()));
  return out;
}

Result<Attrs> Xfs::xattrs(const FileEntry& entry) {
  auto ino = inode(entry.id);
  if (!ino) return std::unexpected(ino.error());
  if (ino->aformat == kFmtLocal && ino->afork().size() >= 4) return shortform(ino->afork());
  Runs runs = this->runs(*ino, true);
  Attrs out;
  uint64_t bs = g_.block_size;
  uint16_t magic = g_.v5 ? 0x3BEE : 0xFBEE;
  uint64_t count_at = g_.v5 ? 56 : 12, first = g_.v5 ? 80 : 32;
  for (const Run& r : runs) {
    for (uint64_t i = 0; i < std::min(r.count, kBlocksPerRun); ++i) {
      uint64_t dev = r.dev_block + i;
      if (dev >= g_.data_blocks) continue;
      auto block = dev_->read_vec(dev * bs, bs);
      if (!block || block->size() < bs || bytes::be16(*block, 8) != magic) continue;
      Bytes b(*block);
      uint64_t n = std::min<uint64_t>(bytes::be16(b, count_at), (bs - first) / 8);
      for (uint64_t k = 0; k < n; ++k) {
        uint64_t at = first + k * 8, name_at = bytes::be16(b, at + 4);
        uint8_t flags = b[at + 6];
        if ((flags & kIncomplete) || name_at + 9 > bs) continue;
        if (flags & kLocal) {
          uint64_t vlen = bytes::be16(b, name_at), nlen = b[name_at + 2];
          if (name_at + 3 + nlen + vlen > bs) continue;
          out.emplace_back(attr_name(flags, b.subspan(name_at + 3, nlen)), copy(b.subspan(name_at + 3 + nlen, vlen)));
        } else {
          uint64_t vblock = bytes::be32(b, name_at), vlen = bytes::be32(b, name_at + 4), nlen = b[name_at + 8];
          if (name_at + 9 + nlen > bs) continue;
          out.emplace_back(attr_name(flags, b.subspan(name_at + 9, nlen)), remote_value(runs, vblock, vlen));
        }
      }
    }
  }
  return out;
}

}  // namespace quorlin::fs::xfs
