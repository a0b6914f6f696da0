// Listing directories and reading file data.
#include <algorithm>
#include <cctype>
#include <iterator>

#include <zlib.h>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/fs/iso9660/format.hpp"
#include "quorlin/fs/iso9660/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::iso9660 {

namespace {

using bytes::Bytes;

// A directory's data length is a 32-bit field; without a cap a hostile one
// could ask for hundreds of millions of entries.
constexpr size_t kMaxEntries = size_t(1) << 21;
// Bytes kept buffered ahead of the walk: a record is at most 255 bytes.
constexpr uint64_t kLookahead = 256;

// Whether the bytes at a position look like a directory record rather than
// padding or damage: the identifier fits, both-endian copies agree, and the
// date is at most slightly off.
bool looks_sound(Bytes v) {
  const uint8_t len = v[0];
  if (len < 33 || len < uint32_t(v[32]) + 33) return false;
  if (bytes::le32(v, 2) != bytes::be32(v, 6) || bytes::le32(v, 10) != bytes::be32(v, 14)) return false;
  const uint8_t month = v[19], day = v[20], hour = v[21], minute = v[22], second = v[23];
  const int bad = (hour > 24) + (day == 0 || day > 31) + (month == 0 || month > 12) + (minute > 60) + (second > 60);
  return bad <= 1;
}

bool is_self_or_parent(const Rec& r) { return r.ident.size() == 1 && (r.ident[0] == 0 || r.ident[0] == 1); }

// A plain identifier: d-characters are ASCII, but discs of the 1999 level
// (genisoimage -iso-level 4) carry the writer's names as they were, which on
// today's systems is UTF-8; bytes that do not form UTF-8 are taken as
// Latin-1.
std::string plain_name(Bytes b) {
  if (util::valid_utf8(b)) return std::string(b.begin(), b.end());
  std::string s;
  for (uint8_t c : b) util::append_utf8(s, c);
  return s;
}

// Reads a directory's data in logical-block pieces, keeping a window of at
// least kLookahead bytes from the walk's position.
class DirReader {
 public:
  DirReader(const io::BlockIo& device, uint64_t start, uint32_t block, uint32_t size, std::vector<uint8_t> first)
      : device_(device), start_(start), block_(block), size_(size), buf_(std::move(first)) {
    if (buf_.size() > size_) buf_.resize(size_);
    next_ = buf_.size();
  }

  // The buffered bytes from t (possibly fewer than a record); empty when a
  // read failed.
  Bytes at(uint64_t t) {
    if (t - base_ > 4 * uint64_t(block_)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(t - base_));
      base_ = t;
    }
    const uint64_t need = std::min<uint64_t>(t + kLookahead, size_);
    while (base_ + buf_.size() < need && next_ < size_) {
      const uint64_t piece = std::min<uint64_t>(block_, size_ - next_);
      const size_t old = buf_.size();
      buf_.resize(old + piece);
      if (!device_.read_at(start_ + next_, std::span<uint8_t>(buf_).subspan(old))) {
        buf_.resize(old);
        failed_ = true;
        break;
      }
      next_ += piece;
    }
    if (t < base_ || t - base_ >= buf_.size()) return {};
    return Bytes(buf_).subspan(static_cast<size_t>(t - base_));
  }

  bool failed() const { return failed_; }

 private:
  const io::BlockIo& device_;
  uint64_t start_;
  uint32_t block_;
  uint64_t size_;
  std::vector<uint8_t> buf_;
  uint64_t base_ = 0;  // directory offset of buf_[0]
  uint64_t next_ = 0;  // directory offset of the next piece to read
  bool failed_ = false;
};

}  // namespace

FileEntry Iso9660::entry_of(const Rec& r, FileId dir) const {
  FileEntry e;
  if (r.rr_name) {
    e.name = *r.rr_name;
  } else {
    e.name = joliet_ ? utf16be(r.ident) : plain_name(r.ident);
    // The version number follows the last ";". Discs of the 1999 level have
    // none and allow ";" in a name: a ";" not followed by digits alone is
    // part of the name.
    auto semi = e.name.rfind(';');
    if (semi != std::string::npos &&
        !std::all_of(e.name.begin() + static_cast<ptrdiff_t>(semi) + 1, e.name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      semi = std::string::npos;
    if (semi != std::string::npos) e.name.resize(semi);
    // A plain ISO 9660 file name always holds the "." between name and
    // extension, also when the extension is empty ("README.;1" is README,
    // and so is "README." on a disc written without version numbers);
    // d-characters have no other dot, so it is no part of the name.
    const bool file_name = semi != std::string::npos || !r.is_dir();
    if (!joliet_ && file_name && e.name.size() > 1 && e.name.back() == '.') e.name.pop_back();
  }
  e.runs.push_back(Run{(uint64_t(r.extent) + r.ear_length) * block_size_, r.length});
  e.link = r.link;
  e.created = r.recorded;
  e.modified = r.recorded;
  e.id = r.extent;
  e.parent = dir;
  e.is_dir = r.is_dir();
  if (r.child_link) {
    // The stand-in of a relocated folder: the folder itself, in its place.
    e.id = *r.child_link;
    e.is_dir = true;
    e.runs.clear();
  }
  e.size = e.is_dir ? 0 : r.zisofs_size.value_or(r.length);
  e.mode = e.is_dir ? 040555 : 0100444;
  e.attributes = r.flags;
  return e;
}

Result<std::vector<FileEntry>> Iso9660::list_dir(FileId dir, size_t& moved) {
  auto start = arith::checked_mul<uint64_t>(dir, block_size_);
  if (!start) return fail(ErrorKind::InvalidData, "not a directory extent");
  auto first = device_->read_vec(*start, block_size_);
  if (!first) return fail(first.error());
  auto self = parse_record(*first);
  if (!self || !self->is_dir() || self->extent != dir) return fail(ErrorKind::InvalidData, "not a directory extent");

  std::vector<FileEntry> out;
  const uint32_t size = self->length;
  if (size < 34) return out;
  DirReader reader(*device_, *start, block_size_, size, std::move(*first));
  // A file too large for one record's 32-bit length (or written in pieces)
  // is recorded as consecutive records of one identifier, each but the last
  // flagged as continued: they make one entry whose runs follow one another.
  std::optional<std::vector<uint8_t>> continuing;
  for (uint64_t t = 0; t + 33 < size && out.size() < kMaxEntries;) {
    Bytes v = reader.at(t);
    if (v.size() < 33) break;
    if (looks_sound(v)) {
      auto rec = rock_ridge_ && !joliet_ ? parse_record(v, *device_, block_size_) : parse_record(v);
      if (!rec) break;
      t += rec->record_length;
      if (is_self_or_parent(*rec)) continue;
      if (rock_ridge_ && !joliet_ && rec->relocated) {
        ++moved;
        continue;
      }
      if (continuing && !rec->is_dir() && rec->ident == *continuing) {
        FileEntry& e = out.back();
        append_run(e.runs, (uint64_t(rec->extent) + rec->ear_length) * block_size_, rec->length);
        e.size += rec->length;
        e.attributes = rec->flags;
      } else {
        out.push_back(entry_of(*rec, dir));
      }
      continuing.reset();
      if (rec->continued() && !out.back().is_dir) continuing = std::move(rec->ident);
      continue;
    }
    t = bytes::all_equal(v.first(33), 0) ? (t + 34) & ~uint64_t(1) : (t + 2) & ~uint64_t(1);
  }
  return out;
}

// The folder a Rock Ridge writer moves deep folders into ("rr_moved" at the
// root): it holds nothing but relocated folders, which appear in their true
// places, so it is not shown.
bool Iso9660::is_relocation_folder(const FileEntry& e) {
  if (!e.is_dir) return false;
  std::string name = e.name;
  if (!name.empty() && name[0] == '.') name.erase(0, 1);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (name != "rr_moved") return false;
  size_t moved = 0;
  auto inside = list_dir(e.id, moved);
  return inside && inside->empty() && moved > 0;
}

Result<std::vector<FileEntry>> Iso9660::list(FileId dir) {
  size_t moved = 0;
  auto out = list_dir(dir, moved);
  if (out && rock_ridge_ && !joliet_ && dir == root_)
    std::erase_if(*out, [&](const FileEntry& e) { return is_relocation_folder(e); });
  return out;
}

// A zisofs file is one extent whose length differs from the file's size
// (the size its "ZF" entry gives), opening with the zisofs magic, the same
// size, a 16-byte header and blocks of 32, 64 or 128 KiB, then a table of
// one pointer more than there are blocks. Such an extent holds compressed
// bytes, never the file's own: a header that does not check out, or a
// table that does not fit the extent, is an error, not data.
Result<std::optional<Iso9660::Zisofs>> Iso9660::zisofs_of(const FileEntry& entry) {
  static constexpr uint8_t kMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
  if (entry.is_dir || entry.runs.size() != 1 || entry.runs[0].length == entry.size) return std::nullopt;
  if (entry.runs[0].length < kZisofsHeader) return fail(ErrorKind::InvalidData, "zisofs header damaged");
  auto head = device_->read_vec(entry.runs[0].offset, kZisofsHeader);
  if (!head) return fail(head.error());
  const Bytes h(*head);
  const uint32_t log2 = h[13];
  if (!std::equal(std::begin(kMagic), std::end(kMagic), head->begin()) || bytes::le32(h, 8) != entry.size ||
      h[12] != 4 || log2 < 15 || log2 > 17)
    return fail(ErrorKind::InvalidData, "zisofs header damaged");
  const uint64_t blocks = (entry.size + (uint64_t(1) << log2) - 1) >> log2;
  const uint64_t table_end = kZisofsHeader + 4 * (blocks + 1);
  if (table_end > entry.runs[0].length) return fail(ErrorKind::InvalidData, "zisofs block table does not fit its extent");
  return Zisofs{entry.runs[0], entry.size, table_end, log2};
}

Result<std::shared_ptr<const std::vector<uint8_t>>> Iso9660::zisofs_block(const Zisofs& z, uint64_t k) {
  {
    std::lock_guard lk(zmu_);
    if (zkey_ == ZKey{z.extent.offset, z.extent.length, k}) return zblock_;
  }
  const uint64_t bs = uint64_t(1) << z.block_log2;
  const uint64_t want = std::min(bs, z.size - k * bs);
  auto ptrs = device_->read_vec(z.extent.offset + kZisofsHeader + 4 * k, 8);
  if (!ptrs) return fail(ptrs.error());
  const uint64_t from = bytes::le32(*ptrs, 0), to = bytes::le32(*ptrs, 4);
  if (to < from || to > z.extent.length || from < z.table_end) return fail(ErrorKind::InvalidData, "zisofs block pointers out of order");
  // An empty block stands for zeros; a compressed one is never much larger
  // than the block it holds.
  auto out = std::make_shared<std::vector<uint8_t>>(want, 0);
  if (to > from) {
    if (to - from > bs + bs / 8 + 64) return fail(ErrorKind::InvalidData, "zisofs block larger than it can be");
    auto packed = device_->read_vec(z.extent.offset + from, to - from);
    if (!packed) return fail(packed.error());
    uLongf got = uLongf(want);
    if (uncompress(out->data(), &got, packed->data(), uLong(packed->size())) != Z_OK || got != want)
      return fail(ErrorKind::InvalidData, "zisofs block does not inflate to its size");
  }
  std::lock_guard lk(zmu_);
  zkey_ = {z.extent.offset, z.extent.length, k};
  zblock_ = out;
  return std::shared_ptr<const std::vector<uint8_t>>(out);
}

Result<size_t> Iso9660::read_zisofs(const Zisofs& z, uint64_t offset, std::span<uint8_t> buffer) {
  const uint64_t bs = uint64_t(1) << z.block_log2;
  size_t done = 0;
  while (done < buffer.size() && offset + done < z.size) {
    const uint64_t pos = offset + done, k = pos / bs;
    auto blk = zisofs_block(z, k);
    if (!blk) return fail(blk.error());
    const uint64_t in = pos - k * bs;
    const size_t n = size_t(std::min<uint64_t>(buffer.size() - done, (*blk)->size() - in));
    std::copy_n((*blk)->begin() + ptrdiff_t(in), n, buffer.begin() + ptrdiff_t(done));
    done += n;
  }
  return done;
}

Result<size_t> Iso9660::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  auto z = zisofs_of(entry);
  if (!z) return fail(z.error());
  if (*z) return read_zisofs(**z, offset, buffer);
  return read_runs(*device_, entry.runs, offset, buffer);
}

}  // namespace quorlin::fs::iso9660
