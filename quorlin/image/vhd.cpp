// Virtual Hard Disk images: fixed disks as a window onto the file, dynamic
// and differencing disks through their block allocation table and sector
// bitmaps, differencing disks joined to their parent chain.
#include <array>
#include <filesystem>

#include "quorlin/image/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::image::vhd {

namespace {

using Footer = std::array<uint8_t, 512>;

// Marks a block without bitmap or data in this file; it comes from the parent, or reads as zeros.
constexpr uint32_t kNotStored = 0xFFFFFFFF;
constexpr uint32_t kMaxDepth = 16;
constexpr const char* kNoBase = "Base image file for the incremental/differential image is not available";

Error bad(const char* m) { return Error{ErrorKind::InvalidData, m}; }

// Each table entry is the file sector where a block's sector bitmap starts, with the block's data
// right after the bitmap. A null parent means that sectors not held here are zeros.
class VhdIo final : public io::BlockIo {
 public:
  std::vector<uint32_t> bat;
  io::Device file;
  io::Device parent;
  uint64_t disk_size = 0;
  uint64_t block = 0;
  uint64_t bitmap_len = 0;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return file->name(); }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
};

Result<void> VhdIo::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end());
  // Declared outside the lambda so that one buffer serves all pieces of a request.
  std::vector<uint8_t> bitmap;
  return for_each_piece(offset, buf, block, [&](uint64_t b, uint64_t in, uint64_t pos, std::span<uint8_t> out) {
    if (b >= bat.size() || bat[b] == kNotStored) return parent_or_zeros(parent, pos, out);
    // Widened before multiplying: entry 0x800000 times 512 is 4 GiB, which would wrap to 0 in 32
    // bits.
    const uint64_t base = uint64_t(bat[b]) * 512;
    bitmap.resize(bitmap_len);
    if (auto r = file->read_at(base, bitmap); !r) return r;
    // Bits run from the top of each byte down: sector 0 is 0x80 of byte 0, and sector 10 is 0x20
    // of byte 1.
    auto bit = [&](uint64_t s) { return bool(bitmap[s / 8] & (0x80 >> (s % 8))); };
    // Runs of sectors whose bitmap bits agree: one read each.
    const size_t n = out.size();
    // Example: in = 256, n = 1024, sector 0 stored, sectors 1 and 2 not. The first pass reads 256
    // bytes from the file, up to 512; the second extends its run to 1536, is cut at in + n = 1280,
    // and takes 768 bytes from the parent.
    for (size_t at = 0; at < n;) {
      const uint64_t s = (in + at) / 512;
      const bool here = bit(s);
      uint64_t run_end = (s + 1) * 512;
      while (run_end < in + n && bit(run_end / 512) == here) run_end += 512;
      // run_end is relative to the block and may lie past the piece, hence the cut at in + n.
      const size_t len = static_cast<size_t>(std::min<uint64_t>(run_end, in + n) - (in + at));
      auto piece = out.subspan(at, len);
      // The file is addressed relative to the block, the parent by position on the whole disk.
      auto r = here ? file->read_at(base + bitmap_len + in + at, piece) : parent_or_zeros(parent, pos + at, piece);
      if (!r) return r;
      at += len;
    }
    return Result<void>{};
  });
}

// The last 512 bytes are tried first, then the first 512, where dynamic disks keep a copy. A read
// error ends the search; only a missing cookie leads to the second place.
Result<Footer> read_footer(const io::BlockIo& dev) {
  if (dev.size() < 512) return fail(bad("no VHD footer"));
  Footer f{};
  if (auto r = dev.read_at(dev.size() - 512, f); !r) return fail(r.error());
  if (starts_with(f, "conectix")) return f;
  if (auto r = dev.read_at(0, f); !r) return fail(r.error());
  if (starts_with(f, "conectix")) return f;
  return fail(bad("no VHD footer"));
}

// Bytes 16 to 23 of the footer hold the file offset of this header.
Result<std::vector<uint8_t>> dynamic_header(const io::BlockIo& file, const Footer& footer) {
  auto h = file.read_vec(bytes::be64(footer, 16), 1024);
  if (!h) return fail(h.error());
  return h;
}

// Serves dynamic and differencing disks alike and leaves `parent` null; open_depth fills it in for
// a differencing disk.
Result<std::shared_ptr<VhdIo>> make_dynamic(io::Device file, const Footer& footer, uint64_t size) {
  auto h = dynamic_header(*file, footer);
  if (!h) return fail(h.error());
  if (!starts_with(*h, "cxsparse")) return fail(bad("no VHD dynamic header"));
  const uint64_t table = bytes::be64(*h, 16);
  const uint64_t entries = bytes::be32(*h, 28);
  const uint32_t block = bytes::be32(*h, 32);
  if (block < 512 || !arith::is_pow2(block)) return fail(bad("bad VHD dynamic header"));
  // The first test keeps the subtraction from wrapping. Together they bound the table by the file
  // size before it is allocated.
  if (table > file->size() || file->size() - table < 4 * entries) return fail(bad("bad VHD dynamic header"));
  auto raw = file->read_vec(table, 4 * entries);
  if (!raw) return fail(raw.error());
  auto io = std::make_shared<VhdIo>();
  io->bat.resize(entries);
  for (uint64_t i = 0; i < entries; ++i) io->bat[i] = bytes::be32(*raw, 4 * i);
  io->file = std::move(file);
  io->disk_size = size;
  io->block = block;
  // One bit per sector, rounded up to bytes and then to whole sectors. A 2 MiB block has 4096
  // sectors, so 512 bytes; a 4 MiB block needs 1024; a 512-byte block still takes a full 512.
  io->bitmap_len = arith::div_ceil<uint64_t>(arith::div_ceil<uint64_t>(block / 512, 8), 512) * 512;
  return io;
}

Result<io::Device> from_io(io::Device file) {
  auto footer = read_footer(*file);
  if (!footer) return fail(footer.error());
  const uint64_t size = bytes::be64(*footer, 48);
  switch (bytes::be32(*footer, 60)) {
    case 3:
    case 4: {
      auto d = make_dynamic(file, *footer, size);
      if (!d) return fail(d.error());
      return io::Device(std::move(*d));
    }
    case 2: {
      // The name has to be copied before `file` is moved into the slice.
      const std::string name = file->name();
      // The window stops at the end of the file when the footer claims a larger disk.
      const uint64_t len = std::min(file->size(), size);
      return io::Device(io::SliceIo::make(std::move(file), 0, len, name));
    }
    default: return fail(bad("unsupported VHD disk type"));
  }
}

// Resolves links and dot segments before comparing; a path that can't be resolved counts as
// different.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code e1, e2;
  auto ca = std::filesystem::canonical(a, e1), cb = std::filesystem::canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

// The parent path from the first "W2ru" locator, when it names a file.
std::optional<std::string> locator_path(const io::BlockIo& file, Bytes header, const std::string& dir) {
  // The header has eight locator entries of 24 bytes from offset 576. The first match decides: if
  // it is unusable the search ends, and the caller turns to the name stored in the header.
  for (int i = 0; i < 8; ++i) {
    auto e = bytes::sub(header, 576 + 24 * i, 24);
    if (!starts_with(e, "W2ru")) continue;
    const uint32_t len = bytes::be32(e, 8);
    const uint64_t off = bytes::be64(e, 16);
    if (len < 2 || off == 0 || out_of_range(off, len, file.size())) return std::nullopt;
    auto data = file.read_vec(off, len);
    if (!data) return std::nullopt;
    std::string rel = util::utf16le_str(*data);
    if (rel.empty()) return std::nullopt;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string p = join(dir, rel);
    return is_regular_file(p) ? std::optional(p) : std::nullopt;
  }
  return std::nullopt;
}

// Finds the parent by locator or stored name, checks its identity, then opens it through
// open_depth, which may come back here for the next ancestor.
Result<io::Device> open_base(const std::string& path, const io::BlockIo& file, Bytes header, uint32_t depth) {
  const auto not_found = [] { return fail(ErrorKind::NotFound, kNoBase); };
  auto parent_id = bytes::sub(header, 40, 16);
  if (std::all_of(parent_id.begin(), parent_id.end(), [](uint8_t c) { return c == 0; })) return not_found();
  auto candidate = locator_path(file, header, dir_of(path));
  if (!candidate) {
    std::string name = util::utf16le_str(bytes::sub(header, 64, 512));
    if (name.empty()) return not_found();
    // If neither loop test below finds a file, this raw name remains, to be tried by open_regular.
    candidate = name;
    // The published format stores this name big-endian, as Virtual PC and
    // Hyper-V write it; the parent is looked for beside the child as well
    // as from the current folder.
    std::vector<uint8_t> swapped(header.begin() + 64, header.begin() + 576);
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    // The byte-swapped reading goes first, and each reading is tried as given before it is tried
    // beside the child.
    for (const std::string& n : {util::utf16le_str(swapped), name}) {
      if (n.empty()) continue;
      if (is_regular_file(n)) {
        candidate = n;
        break;
      }
      if (is_regular_file(join(dir_of(path), n))) {
        candidate = join(dir_of(path), n);
        break;
      }
    }
  }
  // An image that names itself would otherwise recurse until the depth limit.
  if (same_file(*candidate, path)) return not_found();
  {
    auto pf = open_regular(*candidate);
    if (!pf) return not_found();
    auto pfoot = read_footer(**pf);
    if (!pfoot) return not_found();
    // The child's header keeps the parent's 16-byte identifier at offset 40, and the parent's
    // footer has its own at 68. A mismatch gives InvalidData, unlike the NotFound used for a
    // parent that can't be located.
    if (!std::equal(parent_id.begin(), parent_id.end(), pfoot->begin() + 68)) {
      return fail(bad("Specified file does not match the image"));
    }
  }
  return open_depth(*candidate, depth + 1);
}

}  // namespace

// A cookie in the head settles it cheaply. A fixed disk has it only at the end, so the file must
// be opened and its footer read.
bool sniff(const std::string& path, Bytes head) {
  if (starts_with(head, "conectix")) return true;
  auto f = io::FileIo::open(path);
  return f && read_footer(**f).has_value();
}

Result<io::Device> open_depth(const std::string& path, uint32_t depth) {
  // The image the user named may be a device; parents are named by the
  // image itself and must be regular files.
  auto f = depth == 0 ? io::FileIo::open(path) : open_regular(path);
  if (!f) return fail(f.error());
  io::Device file = std::move(*f);
  auto footer = read_footer(*file);
  if (!footer) return fail(footer.error());
  // Types other than 4 end the chain and skip the depth test. Differencing images pass at depths 0
  // to 16, so a chain can hold 17 of them plus a base.
  if (bytes::be32(*footer, 60) != 4) return from_io(std::move(file));
  if (depth > kMaxDepth) return fail(bad("VHD parent chain too deep"));
  // `file` is passed as a copy because the header and parent lookups below still read from it.
  auto io = make_dynamic(file, *footer, bytes::be64(*footer, 48));
  if (!io) return fail(io.error());
  auto header = dynamic_header(*file, *footer);
  if (!header) return fail(header.error());
  auto parent = open_base(path, *file, *header, depth);
  if (!parent) return fail(parent.error());
  (*io)->parent = std::move(*parent);
  return io::Device(std::move(*io));
}

}  // namespace quorlin::image::vhd
