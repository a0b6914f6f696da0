// File data: data and resource forks, and files compressed in their
// decmpfs attribute or in their resource fork (zlib, LZVN, LZFSE).
#include <algorithm>

#include <fmt/format.h>
#include <zlib.h>

#include "quorlin/fs/hfs/internal.hpp"
#include "quorlin/fs/hfs/lz.hpp"

namespace quorlin::fs::hfs {

using bytes::be32;
using bytes::le32;

namespace {

constexpr uint64_t kChunk = 65536;
constexpr uint64_t kMaxPacked = 131072;
// Inline data decodes up to the file's size, at most this much (the APFS
// reader's bound on a compressed file held in its attribute).
constexpr uint64_t kMaxInline = 67108864;
constexpr uint32_t kInlineTypes = 0xA8A;
constexpr uint32_t kForkTypes = 0x1110;
constexpr uint64_t kInlineIndex = UINT64_MAX;

Error corrupted() { return Error{ErrorKind::InvalidData, "decmpfs data is corrupted"}; }

bool in_set(uint32_t mask, uint32_t type) { return type < 32 && ((mask >> type) & 1); }

std::vector<uint8_t> stored(Bytes chunk, uint64_t expected) {
  if (expected == 0) return {};
  Bytes rest = bytes::sub(chunk, 1, expected);
  return {rest.begin(), rest.end()};
}

std::optional<std::vector<uint8_t>> inflate_zlib(Bytes in, uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(std::min<size_t>(in.size(), UINT32_MAX));
  while (out.size() < limit) {
    size_t have = out.size();
    size_t grow = size_t(std::min<uint64_t>(limit - have, std::max<size_t>(have, kChunk)));
    out.resize(have + grow);
    z.next_out = out.data() + have;
    z.avail_out = uInt(grow);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(have + grow - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      inflateEnd(&z);
      return std::nullopt;
    }
  }
  inflateEnd(&z);
  return out;
}

Result<size_t> read_fork(const io::BlockIo& dev, const Fork& f, uint64_t offset, std::span<uint8_t> buffer) {
  if (offset >= f.size) return size_t(0);
  auto out = buffer.first(size_t(std::min<uint64_t>(buffer.size(), f.size - offset)));
  if (auto r = fork_read(dev, f, offset, out); !r) return fail(r.error());
  return out.size();
}

// Bytes [offset, offset + length) of the resource fork, all inside it.
Result<std::vector<uint8_t>> rsrc_range(const io::BlockIo& dev, const Fork& f, uint64_t offset, uint64_t length) {
  if (offset >= f.size) {
    if (length == 0) return std::vector<uint8_t>{};
    return fail(corrupted());
  }
  if (length > f.size - offset) return fail(corrupted());
  std::vector<uint8_t> buf(size_t(length), 0);
  if (auto r = fork_read(dev, f, offset, buf); !r) return fail(r.error());
  return buf;
}

Result<uint32_t> rsrc_u32(const io::BlockIo& dev, const Fork& f, uint64_t at, bool big) {
  auto b = rsrc_range(dev, f, at, 4);
  if (!b) return fail(b.error());
  return big ? be32(*b, 0) : le32(*b, 0);
}

// The compressed bytes of resource-fork chunk i.
Result<std::vector<uint8_t>> fork_chunk(const io::BlockIo& dev, const Fork& f, uint32_t type, uint64_t i) {
  uint64_t start, length;
  if (type == 4) {
    auto a = rsrc_u32(dev, f, 0, true);
    if (!a) return fail(a.error());
    auto n = rsrc_u32(dev, f, uint64_t(*a) + 4, false);
    if (!n) return fail(n.error());
    if (i >= *n) return fail(corrupted());
    auto off = rsrc_u32(dev, f, uint64_t(*a) + 8 + 8 * i, false);
    if (!off) return fail(off.error());
    auto len = rsrc_u32(dev, f, uint64_t(*a) + 12 + 8 * i, false);
    if (!len) return fail(len.error());
    if (*len > kMaxPacked) return fail(corrupted());
    start = uint64_t(*a) + 4 + *off;
    length = *len;
  } else {
    auto s = rsrc_u32(dev, f, 4 * i, false);
    if (!s) return fail(s.error());
    auto e = rsrc_u32(dev, f, 4 * i + 4, false);
    if (!e) return fail(e.error());
    if (*e < *s || *e - *s > kMaxPacked) return fail(corrupted());
    start = *s;
    length = *e - *s;
  }
  return rsrc_range(dev, f, start, length);
}

}  // namespace

std::optional<std::vector<uint8_t>> decmp_chunk(uint32_t type, std::span<const uint8_t> chunk, uint64_t expected) {
  switch (type) {
    case 3:
    case 4:
      if (chunk.empty()) return std::nullopt;
      if ((chunk[0] & 0x0F) == 0x0F) return stored(chunk, expected);
      return inflate_zlib(chunk, expected);
    case 7:
    case 8: {
      if (chunk.empty()) return std::nullopt;
      if (chunk[0] == 0x06) return stored(chunk, expected);
      std::vector<uint8_t> out;
      if (!lz::lzvn_decode(chunk, out, expected)) return std::nullopt;
      return out;
    }
    case 11:
    case 12:
      if (chunk.empty()) return std::nullopt;
      if (chunk.size() >= 3 && chunk[0] == 'b' && chunk[1] == 'v' && chunk[2] == 'x')
        return lz::lzfse_decode(chunk, expected);
      return stored(chunk, expected);
    default:
      return std::nullopt;
  }
}

Result<size_t> Hfs::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  auto c = cached(entry);
  if (!c) return fail(c.error());
  if (!c->decmpfs) return read_fork(*io_, c->data, offset, buffer);
  return decompress(*c, entry.id, offset, buffer);
}

Result<size_t> Hfs::decompress(const Cached& c, uint64_t entry_id, uint64_t offset, std::span<uint8_t> buffer) {
  const Decmpfs& d = *c.decmpfs;
  const bool in_fork = in_set(kForkTypes, d.type);
  std::lock_guard lock(chunk_mu_);
  size_t done = 0;
  while (done < buffer.size()) {
    uint64_t pos = offset + done;
    if (pos >= d.size) break;
    uint64_t index = in_fork ? pos / kChunk : kInlineIndex;
    uint64_t base = in_fork ? index * kChunk : 0;
    if (!last_chunk_ || last_chunk_->file != entry_id || last_chunk_->index != index) {
      std::vector<uint8_t> bytes;
      if (!in_fork && !in_set(kInlineTypes, d.type))
        return fail(ErrorKind::Unsupported, fmt::format("decmpfs type {} not supported", d.type));
      if (!in_fork) {
        uint64_t expected = std::min(d.size, kMaxInline);
        if (d.type == 1 || d.type == 9) {
          Bytes p = bytes::sub(d.payload, 0, expected);
          bytes.assign(p.begin(), p.end());
        } else {
          auto dec = decmp_chunk(d.type, d.payload, expected);
          if (!dec) return fail(corrupted());
          bytes = std::move(*dec);
        }
        bytes.resize(size_t(expected), 0);
      } else {
        uint64_t expected = std::min(d.size - base, kChunk);
        auto packed = fork_chunk(*io_, c.rsrc, d.type, index);
        if (!packed) return fail(packed.error());
        auto dec = decmp_chunk(d.type, *packed, expected);
        if (!dec) return fail(corrupted());
        bytes = std::move(*dec);
        bytes.resize(size_t(expected), 0);
      }
      last_chunk_ = Chunk{entry_id, index, std::make_shared<const std::vector<uint8_t>>(std::move(bytes))};
    }
    const auto& chunk = *last_chunk_->bytes;
    uint64_t in = std::min<uint64_t>(chunk.size(), pos - base);
    uint64_t k = std::min<uint64_t>(chunk.size() - in, buffer.size() - done);
    if (k == 0) break;
    std::copy_n(chunk.begin() + ptrdiff_t(in), size_t(k), buffer.begin() + ptrdiff_t(done));
    done += size_t(k);
  }
  return done;
}

Result<size_t> Hfs::read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                                std::span<uint8_t> buffer) {
  if (stream != "rsrc") return fail(ErrorKind::NotFound, "no such stream");
  auto c = cached(entry);
  if (!c) return fail(c.error());
  return read_fork(*io_, c->rsrc, offset, buffer);
}

}  // namespace quorlin::fs::hfs
