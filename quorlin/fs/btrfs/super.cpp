// The superblock: its copies, checksums, recognition and properties.
#include <algorithm>
#include <cstring>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/fs/btrfs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::btrfs {

using bytes::le16;
using bytes::le32;
using bytes::le64;

namespace {

constexpr uint64_t kCopies[] = {0x10000, 0x4000000, 0x4000000000};
constexpr size_t kSbSize = 4096;

struct Feature {
  uint64_t bit;
  std::string_view name;
};

constexpr Feature kIncompat[] = {
    {0x1, "mixed_backref"},  {0x2, "default_subvol"},     {0x4, "mixed_groups"},  {0x8, "compress_lzo"},
    {0x10, "compress_zstd"}, {0x20, "big_metadata"},      {0x40, "extended_iref"}, {0x80, "raid56"},
    {0x100, "skinny_metadata"}, {0x200, "no_holes"},      {0x400, "metadata_uuid"}, {0x800, "raid1c34"},
    {0x1000, "zoned"},       {0x2000, "extent_tree_v2"},  {0x4000, "raid_stripe_tree"},
    {0x10000, "simple_quota"},
};
constexpr Feature kRoCompat[] = {
    {0x1, "free_space_tree"}, {0x2, "free_space_tree_valid"}, {0x4, "verity"}, {0x8, "block_group_tree"},
};

std::array<uint8_t, 16> id16(Bytes b, size_t off) {
  std::array<uint8_t, 16> out{};
  auto s = bytes::sub(b, off, 16);
  std::copy(s.begin(), s.end(), out.begin());
  return out;
}

std::optional<Sb> read_copy(const io::BlockIo& dev, uint64_t off) {
  if (dev.size() < off + kSbSize) return std::nullopt;
  auto raw = dev.read_vec(off, kSbSize);
  if (!raw) return std::nullopt;
  return Sb::parse(*raw, off);
}

std::string csum_name(uint16_t t) {
  switch (t) {
    case kCsumCrc32c: return "crc32c";
    case kCsumXxhash: return "xxhash64";
    case kCsumSha256: return "sha256";
    case kCsumBlake2: return "blake2b";
    default: return "unknown (" + std::to_string(t) + ", not verified)";
  }
}

}  // namespace

bool csum_ok(uint16_t type, Bytes block) {
  if (block.size() < 32) return false;
  Bytes covered = block.subspan(32);
  switch (type) {
    case kCsumCrc32c: return le32(block, 0) == checksum::crc32c(covered);
    case kCsumXxhash: return le64(block, 0) == checksum::xxhash64(covered);
    case kCsumSha256: {
      auto d = crypto::sha256(covered);
      return std::memcmp(d.data(), block.data(), d.size()) == 0;
    }
    case kCsumBlake2: {
      auto d = crypto::blake2b_256(covered);
      return std::memcmp(d.data(), block.data(), d.size()) == 0;
    }
    default: return true;  // unknown: nothing to compare with
  }
}

std::optional<Sb> Sb::parse(Bytes b, uint64_t offset) {
  if (b.size() < kSbSize) return std::nullopt;
  if (std::memcmp(b.data() + 0x40, "_BHRfS_M", 8) != 0) return std::nullopt;
  if (le64(b, 0x30) != offset) return std::nullopt;
  const uint16_t csum = le16(b, 0xC4);
  if (!csum_ok(csum, b.first(kSbSize))) return std::nullopt;
  const uint32_t sector = le32(b, 0x90), node = le32(b, 0x94), sys_len = le32(b, 0xA0);
  if (sector < 512 || !arith::is_pow2(sector)) return std::nullopt;
  if (node < 4096 || sector > 65536 || !arith::is_pow2(node)) return std::nullopt;
  if (node > 65536 || node < sector || sys_len > 2048) return std::nullopt;
  if (b[0xC6] > 7 || b[0xC7] > 7) return std::nullopt;
  if (le64(b, 0x70) == 0) return std::nullopt;

  Sb s;
  s.label = util::utf8_str(bytes::sub(b, 0x12B, 256));
  auto sys = bytes::sub(b, 0x32B, sys_len);
  s.sys_chunks.assign(sys.begin(), sys.end());
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = 0xB2B + 168 * i;
    Root r{le64(b, at), le64(b, at + 8), b[at + 152]};
    if (r.addr != 0 && r.level < 8) s.backup_roots.push_back(r);
  }
  s.copy_offset = offset;
  s.fsid = id16(b, 0x20);
  s.incompat = le64(b, 0xBC);
  s.owner_id = (s.incompat & kIncompatMetadataUuid) ? id16(b, 0x23B) : s.fsid;
  s.generation = le64(b, 0x48);
  s.root = Root{le64(b, 0x50), s.generation, b[0xC6]};
  s.chunk_root = Root{le64(b, 0x58), le64(b, 0xA4), b[0xC7]};
  s.total_bytes = le64(b, 0x70);
  s.bytes_used = le64(b, 0x78);
  s.num_devices = le64(b, 0x88);
  s.ro_flags = le64(b, 0xB4);
  s.devid = le64(b, 0xC9);
  s.dev_size = le64(b, 0xD1);
  s.dev_uuid = id16(b, 0x10B);
  s.sector_size = sector;
  s.node_size = node;
  s.csum_type = csum;
  return s;
}

std::optional<Sb> read_sb(const io::BlockIo& device) {
  if (auto primary = read_copy(device, kCopies[0])) return primary;
  std::optional<Sb> best;
  for (uint64_t off : {kCopies[1], kCopies[2]}) {
    auto s = read_copy(device, off);
    if (s && (!best || s->generation >= best->generation)) best = std::move(s);
  }
  return best;
}

props::PropGroup Sb::props() const {
  std::string features;
  auto add = [&](std::span<const Feature> table, uint64_t word) {
    for (const auto& f : table)
      if (word & f.bit) {
        if (!features.empty()) features += ", ";
        features += f.name;
      }
  };
  add(kIncompat, incompat);
  add(kRoCompat, ro_flags);
  std::string copy = copy_offset == kCopies[0]
                         ? std::string("Primary (64 KB)")
                         : "Mirror at " + util::human_size(copy_offset) + " (primary damaged)";
  return props::PropGroup("Btrfs Information")
      .row("Volume Name", label)
      .row("Unique Filesystem ID", Uuid::from(fsid))
      .row("Device ID", devid)
      .row("Device UUID", Uuid::from(dev_uuid))
      .row("Number of Devices", num_devices)
      .row("Generation", generation)
      .row("Node Size", node_size)
      .row("Sector Size", sector_size)
      .row("Total Bytes", util::human_size(total_bytes))
      .row("Bytes Used", util::human_size(bytes_used))
      .row("Checksum Type", csum_name(csum_type))
      .row("Features", features)
      .row("Root Tree Address", root.addr)
      .row("Chunk Tree Address", chunk_root.addr)
      .row("SuperBlock Copy", copy)
      .row("Volume Size", util::human_size(volume_size()));
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto sb = read_sb(device);
  if (!sb) return std::nullopt;
  Recognized r;
  r.label = sb->label;
  r.props.push_back(sb->props());
  r.size = sb->volume_size();
  r.block_size = sb->sector_size;
  r.kind = FsKind::Btrfs;
  return r;
}

}  // namespace quorlin::fs::btrfs
