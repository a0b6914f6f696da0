// Hyper-V VHDX images: headers and region tables with CRC-32C, the metadata
// items, the block allocation table with its interleaved sector bitmaps,
// the log replayed in memory and the parent chain of differencing disks.
#include <cctype>
#include <cstring>

#include "quorlin/image/internal.hpp"
#include "quorlin/log.hpp"
#include "quorlin/util.hpp"

namespace quorlin::image::vhdx {

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1 << 20;
constexpr uint32_t kMaxDepth = 16;
constexpr size_t kMaxEntries = 2047;
constexpr std::string_view kBat = "2DC27766-F623-4200-9D64-115E9BFD4A08";
constexpr std::string_view kMeta = "8B7CA206-4790-4B9A-B8FE-575F050F886E";
constexpr std::string_view kFileParams = "CAA16737-FA36-4D43-B3B6-33F0AA44E76B";
constexpr std::string_view kDiskSize = "2FA54224-CD1B-4876-B211-5DBED83BF4B8";
constexpr std::string_view kSectorSize = "8141BF1D-A96F-4709-BA47-F233A8FAAB5F";
constexpr std::string_view kLocator = "A8D35F2D-B30B-454D-ABF7-D3D84834AB0C";
constexpr std::string_view kLocatorType = "B04AEFB7-D19E-4A81-B789-25B8E9445913";

Error bad(const char* m) { return Error{ErrorKind::InvalidData, m}; }

// A table entry keeps its state in the low three bits and a file offset from bit 20 up. After
// every `ratio` payload entries comes one entry for the sector bitmap of that chunk of blocks.
class VhdxIo final : public io::BlockIo {
 public:
  std::vector<uint64_t> bat;
  std::string path;
  io::Device file, parent;
  uint64_t disk_size = 0, block = 0, ratio = 0;
  uint32_t sector = 512;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return sector; }
  std::string name() const override { return path; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  Result<void> partial(uint64_t b, uint64_t pos, std::span<uint8_t> out) const;
  // An index past the table gives state 0, which read_at treats as not stored.
  uint64_t entry(uint64_t i) const { return i < bat.size() ? bat[i] : 0; }
};

// Entry 0x500006 splits into offset 0x500000 and state 6.
uint64_t file_offset(uint64_t e) { return e & ~uint64_t(0xFFFFF); }

// Reads from a block whose sectors are divided between this file and the parent. The chunk's
// bitmap tells which side has each sector, and runs with equal bits are read in one go.
Result<void> VhdxIo::partial(uint64_t b, uint64_t pos, std::span<uint8_t> out) const {
  const uint64_t c = b / ratio;
  // With ratio 128, block 130 is in chunk 1, so its bitmap entry is 1 * 129 + 128 = 257, while its
  // payload entry is 130 + 1 = 131.
  const uint64_t bm = entry(c * (ratio + 1) + ratio);
  // Without a present bitmap the owner of each sector is unknown, so the read fails instead of
  // returning guessed data.
  if ((bm & 7) != 6) return fail(bad("VHDX sector bitmap missing"));
  const uint64_t in = pos % block;
  // Sectors are counted from the start of the chunk, because one bitmap serves all its blocks.
  // Block 130 with ratio 128, 32 MiB blocks and 512-byte sectors starts at 2 * 65536 = 131072.
  const uint64_t first = (b % ratio) * (block / sector) + in / sector;
  // Needs a nonempty piece: a size of zero would wrap the subtraction.
  const uint64_t last = (b % ratio) * (block / sector) + (in + out.size() - 1) / sector;
  // Loads only the bitmap bytes in use; sectors 6 to 9 need two. The lambda subtracts first / 8 to
  // index into this shortened copy.
  std::vector<uint8_t> bits(last / 8 - first / 8 + 1);
  if (auto r = file->read_at(file_offset(bm) + first / 8, bits); !r) return r;
  // Bits run from the lowest up, the reverse of the VHD order: sector 10 is 0x04 of byte 1.
  auto bit = [&](uint64_t s) { return bool(bits[s / 8 - first / 8] & (1u << (s % 8))); };
  const uint64_t data = file_offset(entry(b + b / ratio));
  for (size_t at = 0; at < out.size();) {
    // Adding in % sector accounts for a start inside a sector. With 512-byte sectors, in = 256 and
    // at = 256 give the second sector, not the first.
    const uint64_t s = first + (in % sector + at) / sector;
    const bool here = bit(s);
    uint64_t t = s + 1;
    while (t <= last && bit(t) == here) ++t;
    // Bytes of the piece up to the end of sector t − 1.
    const uint64_t end_in_block = (t - (b % ratio) * (block / sector)) * sector;
    // The end of the run is made relative to the piece, cut at the piece's end, and reduced by
    // what is already done.
    const size_t len = static_cast<size_t>(std::min<uint64_t>(end_in_block - in, out.size()) - at);
    auto piece = out.subspan(at, len);
    auto r = here ? file->read_at(data + in + at, piece) : parent_or_zeros(parent, pos + at, piece);
    if (!r) return r;
    at += len;
  }
  return {};
}

Result<void> VhdxIo::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end());
  return for_each_piece(offset, buf, block, [&](uint64_t b, uint64_t in, uint64_t pos, std::span<uint8_t> out) {
    // b / ratio skips the bitmap entries that lie before this block's payload entry.
    const uint64_t e = entry(b + b / ratio);
    // State 6 is read wholly from this file. State 2 is zeros even when a parent exists, so it
    // hides the parent's data. State 7 is decided sector by sector if there is a parent, and the
    // remaining states fall through to the parent or zeros.
    switch (e & 7) {
      case 6: return file->read_at(file_offset(e) + in, out);
      case 2: std::fill(out.begin(), out.end(), 0); return Result<void>{};
      case 7:
        if (parent) return partial(b, pos, out);
        std::fill(out.begin(), out.end(), 0);
        return Result<void>{};
      default: return parent_or_zeros(parent, pos, out);
    }
  });
}

std::string guid_at(Bytes b, uint64_t off) { return util::guid_string(bytes::sub(b, off, 16)); }

// The first item with the GUID whose data lies inside the region.
std::optional<Bytes> item(Bytes meta, std::string_view guid) {
  const size_t count = std::min<size_t>(bytes::le16(meta, 10), kMaxEntries);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = 32 + 32 * i;
    if (!bytes::fits(meta, at, 32)) continue;
    if (guid_at(meta, at) != guid) continue;
    const uint64_t off = bytes::le32(meta, at + 16), len = bytes::le32(meta, at + 20);
    // Offsets count from the start of the region. An item that doesn't fit is passed over, so a
    // later entry with the same GUID can still match.
    if (!bytes::fits(meta, off, len)) continue;
    return meta.subspan(off, len);
  }
  return std::nullopt;
}

// Strips outer braces and uppercases, so a stored "{ab12...}" can be compared with the text from
// guid_at.
std::string linkage_text(std::string v) {
  while (!v.empty() && (v.front() == '{')) v.erase(v.begin());
  while (!v.empty() && (v.back() == '}')) v.pop_back();
  for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// Keys match exactly, case included, and the first pair wins. The pointer refers into `kv` and is
// valid only while that vector is unchanged.
const std::string* value_of(const std::vector<std::pair<std::string, std::string>>& kv, std::string_view key) {
  for (const auto& [k, v] : kv)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

// Reads the key and value table of a parent locator. It is all or nothing: one entry that points
// outside the item rejects the whole locator.
std::optional<std::vector<std::pair<std::string, std::string>>> locator(Bytes it) {
  if (it.size() < 20 || guid_at(it, 0) != kLocatorType) return std::nullopt;
  const uint64_t count = bytes::le16(it, 18);
  std::vector<std::pair<std::string, std::string>> out;
  // The size test above keeps the subtraction from wrapping. An item of 56 bytes has room for (56
  // - 20) / 12 = 3 entries.
  if (count > (it.size() - 20) / 12) return std::nullopt;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t e = 20 + 12 * i;
    const uint64_t ko = bytes::le32(it, e), vo = bytes::le32(it, e + 4);
    const uint64_t kl = bytes::le16(it, e + 8), vl = bytes::le16(it, e + 10);
    if (!bytes::fits(it, ko, kl) || !bytes::fits(it, vo, vl)) return std::nullopt;
    out.emplace_back(util::utf16le_str(it.subspan(ko, kl)), util::utf16le_str(it.subspan(vo, vl)));
  }
  return out;
}

// Candidates are tried in order: the relative path from the child's folder, the absolute path as
// written, then the absolute path's file name beside the child.
std::optional<std::string> parent_path(const std::string& child,
                                       const std::vector<std::pair<std::string, std::string>>& kv) {
  const std::string dir = dir_of(child);
  std::vector<std::string> candidates;
  auto slashes = [](std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
  };
  if (auto v = value_of(kv, "relative_path")) {
    std::string rel = slashes(*v);
    while (rel.starts_with("./")) rel.erase(0, 2);
    candidates.push_back(join(dir, rel));
  }
  if (auto v = value_of(kv, "absolute_win32_path")) {
    std::string abs = slashes(*v);
    candidates.push_back(abs);
    // "C:/vm/base.vhdx" becomes "base.vhdx" in the child's folder, which finds a parent moved
    // along with its child. A path without a slash is used whole.
    candidates.push_back(join(dir, abs.substr(abs.rfind('/') == std::string::npos ? 0 : abs.rfind('/') + 1)));
  }
  for (auto& c : candidates)
    if (is_regular_file(c)) return c;
  return std::nullopt;
}

// Returns the disk together with the GUID text from offset 32 of its header, which a child
// compares with its stored linkage. Recurses once per parent.
Result<std::pair<io::Device, std::string>> open_depth(const std::string& path, uint32_t depth) {
  // Tested before anything is opened and for every kind of image, so a chain has at most 17 files,
  // depths 0 to 16.
  if (depth > kMaxDepth) return fail(bad("VHDX parent chain too deep"));
  auto f = depth == 0 ? io::FileIo::open(path) : open_regular(path);
  if (!f) return fail(f.error());
  io::Device file = std::move(*f);
  uint8_t magic[8];
  if (auto r = file->read_at(0, magic); !r) return fail(r.error());
  if (!starts_with(magic, "vhdxfile")) return fail(bad("not a VHDX file"));
  auto h1 = checked(*file, 64 * kKiB, 4096, "head"), h2 = checked(*file, 128 * kKiB, 4096, "head");
  if (!h1 && !h2) return fail(bad("no valid VHDX header"));
  // Of two valid headers the one with the higher sequence number is current; on a tie the second
  // is used.
  const auto& header = (h2 && (!h1 || bytes::le64(*h2, 8) >= bytes::le64(*h1, 8))) ? *h2 : *h1;
  // A nonzero log GUID means there may be writes only in the log. Replay has to come before the
  // region table is read, since everything below must see the replayed contents through the
  // replaced `file`.
  auto guid = bytes::sub(header, 48, 16);
  if (std::any_of(guid.begin(), guid.end(), [](uint8_t c) { return c != 0; })) {
    auto replayed = replay_log(file, header);
    if (!replayed) return fail(replayed.error());
    file = std::move(*replayed);
  }
  auto regions = checked(*file, 192 * kKiB, 65536, "regi");
  // The second copy of the region table is consulted only when the first fails its check.
  if (!regions) regions = checked(*file, 256 * kKiB, 65536, "regi");
  if (!regions) return fail(bad("no valid VHDX region table"));
  std::optional<std::pair<uint64_t, uint64_t>> bat_region, meta_region;
  // The cap also keeps the loop inside the 64 KiB table: 16 + 32 * 2047 = 65520. If a known region
  // is listed twice, the last entry wins.
  const size_t count = std::min<size_t>(bytes::le32(*regions, 8), kMaxEntries);
  for (size_t i = 0; i < count; ++i) {
    const uint64_t at = 16 + 32 * i;
    const std::string g = guid_at(*regions, at);
    const std::pair<uint64_t, uint64_t> r{bytes::le64(*regions, at + 16), bytes::le32(*regions, at + 24)};
    if (g == kBat) bat_region = r;
    else if (g == kMeta) meta_region = r;
    else if (bytes::le32(*regions, at + 28) & 1) return fail(bad("unknown required VHDX region"));
  }
  if (!bat_region || !meta_region) return fail(bad("VHDX region table lacks BAT or metadata"));
  // 64 bytes hold the table header and one entry; the upper limit bounds the memory taken by the
  // read.
  if (meta_region->second < 64 || meta_region->second > 16 * kMiB) return fail(bad("bad VHDX metadata region"));
  auto meta = file->read_vec(meta_region->first, meta_region->second);
  if (!meta) return fail(meta.error());
  if (!starts_with(*meta, "metadata")) return fail(bad("bad VHDX metadata table"));
  auto params = item(*meta, kFileParams);
  if (!params || params->size() < 8) return fail(bad("VHDX file parameters missing"));
  auto dsize = item(*meta, kDiskSize);
  if (!dsize || dsize->size() < 8) return fail(bad("VHDX disk size missing"));
  auto ssize = item(*meta, kSectorSize);
  if (!ssize || ssize->size() < 4) return fail(bad("VHDX sector size missing"));
  const uint64_t block = bytes::le32(*params, 0);
  const bool has_parent = bytes::le32(*params, 4) & 2;
  const uint64_t disk = bytes::le64(*dsize, 0);
  const uint32_t sector = bytes::le32(*ssize, 0);
  // These ranges support the arithmetic below: the ratio can't be zero (256 MiB blocks with
  // 512-byte sectors give 16), and a nonzero disk keeps blocks - 1 from wrapping.
  if (!arith::is_pow2(block) || block < kMiB || block > 256 * kMiB || (sector != 512 && sector != 4096) ||
      disk == 0 || disk > (uint64_t(1) << 46)) {
    return fail(bad("bad VHDX metadata values"));
  }
  auto io = std::make_shared<VhdxIo>();
  // Payload blocks per bitmap: 32 MiB blocks with 512-byte sectors give 128, and with 4096-byte
  // sectors 1024.
  io->ratio = (uint64_t(1) << 23) * sector / block;
  const uint64_t blocks = arith::div_ceil(disk, block);
  // A differencing disk needs the bitmap entry that closes its last chunk, so chunks are rounded
  // up; other disks stop at the last payload entry. With 300 blocks and ratio 128 that is 3 * 129
  // = 387 against 300 + 2 = 302.
  const uint64_t entries = has_parent ? (io->ratio + 1) * arith::div_ceil(blocks, io->ratio)
                                      : blocks + (blocks - 1) / io->ratio;
  // Both the region's stated length and the real file must hold the table before it is allocated.
  if (bat_region->second < 8 * entries || out_of_range(bat_region->first, 8 * entries, file->size())) {
    return fail(bad("VHDX BAT is truncated"));
  }
  auto bat = file->read_vec(bat_region->first, 8 * entries);
  if (!bat) return fail(bat.error());
  io->bat.resize(entries);
  for (uint64_t i = 0; i < entries; ++i) io->bat[i] = bytes::le64(*bat, 8 * i);
  if (has_parent) {
    auto loc = item(*meta, kLocator);
    auto kv = loc ? locator(*loc) : std::nullopt;
    if (!kv) return fail(bad("bad VHDX parent locator"));
    auto ppath = parent_path(path, *kv);
    if (!ppath) return fail(ErrorKind::NotFound, "VHDX parent disk not found");
    auto parent = open_depth(*ppath, depth + 1);
    if (!parent) return fail(parent.error());
    bool linked = false;
    // A match with either key is enough. A mismatch is only logged, and the parent is still used.
    for (auto key : {"parent_linkage", "parent_linkage2"})
      if (auto v = value_of(*kv, key); v && linkage_text(*v) == parent->second) linked = true;
    if (!linked) {
      log::warn("quorlin::image::vhdx", "{}: parent {} was modified after this child was created (linkage mismatch)",
                path, *ppath);
    }
    io->parent = std::move(parent->first);
  }
  io->path = path;
  io->file = std::move(file);
  io->disk_size = disk;
  io->block = block;
  io->sector = sector;
  return std::make_pair(io::Device(std::move(io)), guid_at(header, 32));
}

Result<io::Device> open(const std::string& path) {
  auto r = open_depth(path, 0);
  if (!r) return fail(r.error());
  // The GUID matters only to a child, so it is dropped for the image the caller asked for.
  return std::move(r->first);
}

}  // namespace quorlin::image::vhdx
