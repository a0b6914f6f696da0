// The superblock: recognition, the ext2/ext3/ext4 decision and properties.
#include <string_view>

#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"
#include "quorlin/fs/ext/internal.hpp"

namespace quorlin::fs::ext {

using bytes::le16;
using bytes::le32;

namespace {

// Turns the 1024 bytes at offset 1024 of a device into an Sb, or into nothing if the geometry
// can't be right. recognize and open both start from read_sb, so a volume is accepted by the same
// rules in either. Other code divides by the group sizes and shifts by values checked there, so
// the checks must come before any use. The remaining methods derive the ext version, backup
// locations, feature names and property list from the stored fields without reading the device
// again.
struct Feature {
  uint32_t bit;
  std::string_view name;
};

constexpr Feature kCompat[] = {
    {0x1, "dir_prealloc"}, {0x2, "imagic_inodes"}, {0x4, "has_journal"},     {0x8, "ext_attr"},
    {0x10, "resize_inode"}, {0x20, "dir_index"},   {0x40, "lazy_bg"},        {0x200, "sparse_super2"},
    {0x400, "fast_commit"}, {0x800, "stable_inodes"}, {0x1000, "orphan_file"},
};
constexpr Feature kIncompat[] = {
    {0x1, "compression"},  {0x2, "filetype"},   {0x4, "needs_recovery"},      {0x8, "journal_dev"},
    {0x10, "meta_bg"},     {0x40, "extent"},    {0x80, "64bit"},              {0x100, "mmp"},
    {0x200, "flex_bg"},    {0x400, "ea_inode"}, {0x1000, "dirdata"},          {0x2000, "metadata_csum_seed"},
    {0x4000, "large_dir"}, {0x8000, "inline_data"}, {0x10000, "encrypt"},     {0x20000, "casefold"},
};
constexpr Feature kRoCompat[] = {
    {0x1, "sparse_super"}, {0x2, "large_file"},     {0x4, "btree_dir"},    {0x8, "huge_file"},
    {0x10, "uninit_bg"},   {0x20, "dir_nlink"},     {0x40, "extra_isize"}, {0x80, "has_snapshot"},
    {0x100, "quota"},      {0x200, "bigalloc"},     {0x400, "metadata_csum"}, {0x800, "replica"},
    {0x1000, "read-only"}, {0x2000, "project"},     {0x8000, "verity"},    {0x10000, "orphan_present"},
};

constexpr std::string_view kCreatorOs[] = {"Linux", "Hurd", "Masix", "FreeBSD", "Lites"};

// 1 and the powers of 3, 5 and 7.
bool power_of_357(uint64_t g) {
  // For 49, base 3 stops at 81, base 5 at 125 and base 7 hits 49 exactly. Group 1 matches at once
  // as the zeroth power; 0 never matches.
  for (uint64_t base : {3u, 5u, 7u}) {
    uint64_t p = 1;
    while (p < g) p *= base;
    if (p == g) return true;
  }
  return false;
}

// Bytes up to the first zero as UTF-8 (all of them when none is zero).
std::string field_text(Bytes b) { return util::utf8_str(b); }

}  // namespace

std::optional<Sb> read_sb(const io::BlockIo& device) {
  auto raw = device.read_vec(1024, 1024);
  if (!raw || raw->size() < 1024) return std::nullopt;
  Bytes b(*raw);
  // The size exponent is checked before it's used as a shift; 6 is the largest accepted and gives
  // 64 KiB blocks.
  if (le16(b, 0x38) != 0xEF53 || le32(b, 0x18) > 6) return std::nullopt;
  Sb s;
  s.inode_count = le32(b, 0x00);
  s.first_data_block = le32(b, 0x14);
  s.block_size = 1024u << le32(b, 0x18);
  s.blocks_per_group = le32(b, 0x20);
  s.inodes_per_group = le32(b, 0x28);
  s.mount_time = le32(b, 0x2C);
  s.write_time = le32(b, 0x30);
  s.minor_rev = le16(b, 0x3E);
  s.check_time = le32(b, 0x40);
  s.creator_os = le32(b, 0x48);
  s.rev_level = le32(b, 0x4C);
  s.compat = le32(b, 0x5C);
  s.incompat = le32(b, 0x60);
  s.ro_compat = le32(b, 0x64);
  s.uuid = Uuid::from(bytes::sub(b, 0x68, 16));
  s.label = field_text(bytes::sub(b, 0x78, 16));
  s.last_mount_point = field_text(bytes::sub(b, 0x88, 64));
  s.reserved_gdt_blocks = le16(b, 0xCE);
  s.journal_inode = le32(b, 0xE0);
  s.first_meta_bg = le32(b, 0x104);
  s.backup_bgs[0] = le32(b, 0x24C);
  s.backup_bgs[1] = le32(b, 0x250);
  // Revision 0 has no such fields, so the initial values in Sb stay. The floor of 11 keeps the
  // reserved inodes 1 to 10 out of recovery even if the stored number is lower.
  if (s.rev_level != 0) {
    s.first_inode = std::max<uint32_t>(le32(b, 0x54), 11);
    s.inode_size = le16(b, 0x58);
  }
  bool wide = (s.incompat & kIncompat64Bit) != 0;
  // Without the 64-bit feature, descriptors are 32 bytes whatever the field holds, and the upper
  // halves of the block counts are ignored.
  s.desc_size = wide ? std::max<uint16_t>(le16(b, 0xFE), 32) : 32;
  s.block_count = le32(b, 0x04);
  s.free_block_count = le32(b, 0x0C);
  if (wide) {
    s.block_count |= uint64_t(le32(b, 0x150)) << 32;
    s.free_block_count |= uint64_t(le32(b, 0x158)) << 32;
  }
  // A stored seed lets the UUID change without rewriting every checksum; otherwise the seed is the
  // CRC of the UUID. inode_csum_ok starts from this value.
  s.csum_seed = (s.incompat & kIncompatCsumSeed) ? le32(b, 0x270)
                                                  : checksum::crc32c(s.uuid.bytes, 0xFFFFFFFFu, false);
  // With bigalloc the bitmaps count clusters, so a group holds up to eight
  // clusters per bitmap byte rather than eight blocks.
  if (s.ro_compat & kRoBigalloc) {
    uint32_t log_block = le32(b, 0x18), log_cluster = le32(b, 0x1C);
    // Must come before the subtraction and shift below, which would otherwise wrap or overflow.
    if (log_cluster < log_block || log_cluster - log_block > 16) return std::nullopt;
    s.cluster_ratio = 1u << (log_cluster - log_block);
    uint32_t cpg = le32(b, 0x24);
    // With 4096-byte blocks and 64 KiB clusters the ratio is 16, so 32768 clusters per group
    // require exactly 524288 blocks per group. The product is taken in 64 bits so that it can't
    // wrap into a match.
    if (cpg == 0 || cpg > 8ull * s.block_size || uint64_t(cpg) * s.cluster_ratio != s.blocks_per_group) return std::nullopt;
  } else if (s.blocks_per_group == 0 || s.blocks_per_group > 8ull * s.block_size) {
    return std::nullopt;
  }
  // A group's inode bitmap is one block, hence the limit of eight inodes per byte. Zero is refused
  // because inode numbers are divided by this value.
  if (s.inodes_per_group < 1 || s.inodes_per_group > 8ull * s.block_size) return std::nullopt;
  if (s.inode_size < 128 || s.inode_size > s.block_size) return std::nullopt;
  if (s.desc_size > s.block_size) return std::nullopt;
  // Guarantees at least one group and keeps the subtraction below from wrapping.
  if (s.block_count <= s.first_data_block) return std::nullopt;
  uint64_t span = uint64_t(s.blocks_per_group);
  uint64_t by_count = (s.block_count - s.first_data_block + span - 1) / span;
  // Bounds loops over groups by the real device size. With 4096-byte blocks and 32768 blocks per
  // group, a 1 GiB device allows 8 + 1 = 9 groups, however many blocks the superblock claims.
  uint64_t by_device = device.size() / (span * s.block_size) + 1;
  s.group_count = std::min(by_count, by_device);
  return s;
}

std::string time_str(uint32_t secs) {
  // Zero means the time was never set, so the property stays blank instead of showing 1970.
  if (secs == 0) return {};
  return civil_text(int64_t(secs) + local_offset(secs));
}

FsKind Sb::kind() const {
  // 0x2C0 covers extent, 64bit and flex_bg; 0x468 covers huge_file, dir_nlink, extra_isize and
  // metadata_csum. These are tested before the journal because ext4 volumes usually have one too
  // and would be taken for ext3.
  if ((incompat & 0x2C0) || (ro_compat & 0x468)) return FsKind::Ext4;
  if (compat & kCompatJournal) return FsKind::Ext3;
  return FsKind::Ext2;
}

uint64_t Sb::volume_bytes() const {
  // Saturates instead of wrapping, so an absurd block count can't appear as a small volume.
  if (block_count != 0 && block_size > UINT64_MAX / block_count) return UINT64_MAX;
  return block_count * block_size;
}

bool Sb::has_super(uint64_t g) const {
  if (g == 0) return true;
  // sparse_super2 keeps backups only in the two groups the superblock names.
  if (compat & kCompatSparseSuper2) return g == backup_bgs[0] || g == backup_bgs[1];
  // Without sparse_super every group holds a backup. With it, groups 9 and 25 do, while 10 and 12
  // don't.
  if (g == 1 || !(ro_compat & kRoSparseSuper)) return true;
  return power_of_357(g);
}

std::vector<std::string> Sb::features() const {
  std::vector<std::string> out;
  // Bits with no row in the table are skipped silently, so the list can be shorter than the set of
  // bits in the word.
  auto add = [&](std::span<const Feature> table, uint32_t word) {
    for (const auto& f : table)
      if (word & f.bit) out.emplace_back(f.name);
  };
  add(kCompat, compat);
  add(kIncompat, incompat);
  add(kRoCompat, ro_compat);
  return out;
}

std::vector<props::PropGroup> Sb::props() const {
  // A free count above the total would wrap the subtraction, so it's shown as zero used blocks.
  uint64_t used = block_count > free_block_count ? block_count - free_block_count : 0;
  std::string feats;
  for (const auto& f : features()) feats += (feats.empty() ? "" : ", ") + f;
  std::string_view os = creator_os < std::size(kCreatorOs) ? kCreatorOs[creator_os] : "Unknown";
  props::PropGroup g("Ext2/Ext3/Ext4 Information");
  g.push("First SuperBlock Offset", 1024);
  g.push("Block Size", block_size);
  g.push("Fragment Size", block_size);
  g.push("Blocks Per Volume", block_count);
  g.push("Fragments Per Volume", block_count);
  g.push("INodes Per Volume", inode_count);
  g.push("Used Blocks", used);
  g.push("Last Mount Time", time_str(mount_time));
  g.push("Last Write Time", time_str(write_time));
  g.push("Last Check Time", time_str(check_time));
  g.push("Last Mount Point", last_mount_point);
  g.push("Creator OS", os);
  g.push("Major Version", rev_level);
  g.push("Minor Version", minor_rev);
  g.push("Unique Filesystem ID", util::uuid_string(uuid));
  g.push("Volume Name", label);
  g.push("Features", feats);
  g.push("Journaled", (compat & kCompatJournal) ? "Yes" : "No");
  g.push("Volume Size", util::human_size(volume_bytes()));
  return {std::move(g)};
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto sb = read_sb(device);
  if (!sb) return std::nullopt;
  return Recognized{sb->label, sb->props(), sb->volume_bytes(), sb->block_size, sb->kind()};
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  // The superblock is read through the device before ownership of the device passes to Ext.
  auto sb = read_sb(*device);
  if (!sb) return fail(ErrorKind::InvalidData, "not an ext2/ext3/ext4 volume");
  return std::unique_ptr<FileSystem>(std::make_unique<Ext>(std::move(*sb), std::move(device)));
}

// Both figures are in blocks, total first and used second. They come from the superblock's
// counters, not from the bitmaps.
std::optional<std::pair<uint64_t, uint64_t>> Ext::usage() {
  uint64_t used = sb_.block_count > sb_.free_block_count ? sb_.block_count - sb_.free_block_count : 0;
  return std::pair{sb_.block_count, used};
}

Result<size_t> Ext::read_stream(const FileEntry&, std::string_view, uint64_t, std::span<uint8_t>) {
  return fail(ErrorKind::Unsupported, "named streams not supported");
}

}  // namespace quorlin::fs::ext
