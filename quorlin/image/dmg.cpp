// Apple disk images (UDIF): the koly trailer, the block tables in the XML
// property list, and chunks stored raw, as zeros or compressed with ADC,
// zlib, bzip2, LZFSE or LZMA, decoded on demand into a small cache.
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "quorlin/fs/hfs/lz.hpp"
#include "quorlin/image/internal.hpp"
#include "quorlin/image/plist.hpp"

namespace quorlin::image::dmg {

namespace {

constexpr uint64_t kMaxPlist = 0x4000000, kMaxDecoded = 0x4000000;
constexpr uint64_t kMaxChunks = 0x1000000;
constexpr uint64_t kMaxSectors = (uint64_t(1) << 55) - 1;
constexpr size_t kCacheEntries = 8;
constexpr uint32_t kZero = 0, kRaw = 1, kFree = 2, kAdc = 0x80000004, kZlib = 0x80000005, kBzip2 = 0x80000006,
                   kLzfse = 0x80000007, kLzma = 0x80000008, kComment = 0x7FFFFFFE, kEnd = 0xFFFFFFFF;

std::unexpected<Error> err(std::string m) { return fail(ErrorKind::InvalidData, std::move(m)); }

struct ChunkRef {
  uint64_t first = 0, count = 0, offset = 0, stored = 0;
  uint32_t type = 0;
  uint64_t end() const { return first + count; }
};

Result<std::vector<uint8_t>> adc_decode(Bytes in, size_t limit) {
  std::vector<uint8_t> out;
  out.reserve(limit);
  const auto damaged = [] { return err("Apple disk image: damaged ADC chunk"); };
  size_t i = 0;
  while (i < in.size() && out.size() < limit) {
    const uint8_t b = in[i];
    if (b >= 0x80) {
      const size_t n = (b & 0x7F) + 1;
      if (i + 1 + n > in.size()) return damaged();
      out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(i + 1), in.begin() + static_cast<ptrdiff_t>(i + 1 + n));
      i += 1 + n;
      continue;
    }
    size_t len, dist;
    if (b >= 0x40) {
      if (i + 3 > in.size()) return damaged();
      len = (b & 0x3F) + 4;
      dist = ((size_t(in[i + 1]) << 8) | in[i + 2]) + 1;
      i += 3;
    } else {
      if (i + 2 > in.size()) return damaged();
      len = (b >> 2) + 3;
      dist = ((size_t(b & 3) << 8) | in[i + 1]) + 1;
      i += 2;
    }
    if (dist > out.size()) return damaged();
    for (size_t k = 0; k < len && out.size() < limit + len; ++k) out.push_back(out[out.size() - dist]);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

class Dmg final : public io::BlockIo {
 public:
  std::vector<ChunkRef> chunks;
  std::string path;
  io::Device file;
  uint64_t disk_size = 0;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return path; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  Result<LastCache::Buf> decoded(size_t index) const;
  mutable std::mutex mu_;
  mutable std::deque<std::pair<size_t, LastCache::Buf>> cache_;
};

Result<LastCache::Buf> Dmg::decoded(size_t index) const {
  {
    std::lock_guard lk(mu_);
    for (const auto& [i, b] : cache_)
      if (i == index) return b;
  }
  const ChunkRef& c = chunks[index];
  const size_t limit = static_cast<size_t>(c.count * 512);
  auto stored = file->read_vec(c.offset, c.stored);
  if (!stored) return fail(stored.error());
  Result<std::vector<uint8_t>> out = std::vector<uint8_t>{};
  switch (c.type) {
    case kAdc: out = adc_decode(*stored, limit); break;
    case kZlib: out = inflate_zlib(*stored, limit); break;
    case kBzip2: out = bunzip2(*stored, limit); break;
    case kLzfse: {
      auto d = fs::hfs::lz::lzfse_decode(*stored, limit);
      if (!d) return err("Apple disk image: damaged LZFSE chunk");
      out = std::move(*d);
      break;
    }
    case kLzma: {
      auto d = lzma_take(*stored, limit);
      if (!d) return err(fmt::format("Apple disk image: damaged LZMA chunk ({})", d.error().message));
      out = std::move(*d);
      break;
    }
  }
  if (!out) return fail(out.error());
  out->resize(limit);
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(*out));
  std::lock_guard lk(mu_);
  if (cache_.size() >= kCacheEntries) cache_.pop_front();
  cache_.emplace_back(index, buf);
  return buf;
}

Result<void> Dmg::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end("read past end of disk image"));
  for (size_t done = 0; done < buf.size();) {
    const uint64_t pos = offset + done;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), pos / 512,
                               [](uint64_t s, const ChunkRef& c) { return s < c.end(); });
    const uint64_t left = buf.size() - done;
    if (it == chunks.end() || it->first * 512 > pos) {
      const uint64_t until = it == chunks.end() ? disk_size : it->first * 512;
      const size_t n = static_cast<size_t>(std::min(left, until - pos));
      std::fill_n(buf.begin() + static_cast<ptrdiff_t>(done), n, 0);
      done += n;
      continue;
    }
    const uint64_t in = pos - it->first * 512;
    const size_t n = static_cast<size_t>(std::min(left, it->count * 512 - in));
    auto out = buf.subspan(done, n);
    done += n;
    if (it->type == kZero || it->type == kFree) {
      std::fill(out.begin(), out.end(), 0);
    } else if (it->type == kRaw) {
      if (auto r = file->read_at(it->offset + in, out); !r) return r;
    } else {
      auto d = decoded(static_cast<size_t>(it - chunks.begin()));
      if (!d) return fail(d.error());
      std::memcpy(out.data(), (*d)->data() + in, n);
    }
  }
  return {};
}

}  // namespace

Result<void> parse_mish(Bytes b, uint64_t fork, uint64_t file_size, std::vector<ChunkRef>& list) {
  const uint64_t n = bytes::be32(b, 200);
  if (b.size() < 204 || !starts_with(b, "mish") || (b.size() - 204) / 40 < n || list.size() + n > kMaxChunks) {
    return err("Apple disk image: damaged block table");
  }
  const uint64_t block_first = bytes::be64(b, 8), block_data = bytes::be64(b, 24);
  for (uint64_t i = 0; i < n; ++i) {
    Bytes e = b.subspan(204 + 40 * i, 40);
    ChunkRef c{bytes::be64(e, 8), bytes::be64(e, 16), bytes::be64(e, 24), bytes::be64(e, 32), bytes::be32(e, 0)};
    if (c.type == kEnd || c.type == kComment || c.count == 0) continue;
    auto first = arith::checked_add(block_first, c.first);
    auto base = arith::checked_add(fork, block_data);
    auto at = base ? arith::checked_add(*base, c.offset) : std::nullopt;
    if (!first || !at) return err("Apple disk image: chunk out of range");
    c.first = *first;
    c.offset = *at;
    auto end = arith::checked_add(c.first, c.count);
    if (!end || *end > kMaxSectors) return err("Apple disk image: chunk too large");
    const bool zeros = c.type == kZero || c.type == kFree;
    if (c.count * 512 > kMaxDecoded) {
      if (!zeros) return err("Apple disk image: chunk too large");
    } else if (!zeros && out_of_range(c.offset, c.stored, file_size)) {
      return err("Apple disk image: chunk past the end of the file (truncated download?)");
    }
    if (c.type == kRaw && c.stored < c.count * 512) return err("Apple disk image: short raw chunk");
    if (!zeros && c.type != kRaw && (c.type < kAdc || c.type > kLzma)) {
      return err(fmt::format("Apple disk image: unsupported chunk type {:#x}", c.type));
    }
    list.push_back(c);
  }
  return {};
}

bool sniff(const std::string& path, Bytes head) {
  if (starts_with(head, "encrcdsa")) return true;
  auto f = io::FileIo::open(path);
  if (!f || (*f)->size() < 512) return false;
  uint8_t tail[512];
  if (!(*f)->read_at((*f)->size() - 512, tail)) return false;
  return starts_with(tail, "koly") || std::memcmp(tail + 504, "cdsaencr", 8) == 0;
}

Result<io::Device> open(const std::string& path) {
  auto f = io::FileIo::open(path);
  if (!f) return fail(f.error());
  io::Device file = std::move(*f);
  const uint64_t fsize = file->size();
  if (fsize < 512) return err("not an Apple disk image (no koly trailer)");
  uint8_t first[8] = {}, last[8] = {};
  (void)file->read_at(0, first);
  (void)file->read_at(fsize - 8, last);
  if (starts_with(first, "encrcdsa") || starts_with(last, "cdsaencr")) {
    return err("This Apple disk image is encrypted; encrypted .dmg files are not supported");
  }
  std::vector<uint8_t> t(512);
  if (auto r = file->read_at(fsize - 512, t); !r) return fail(r.error());
  if (!starts_with(t, "koly") || bytes::be32(t, 8) != 512) return err("not an Apple disk image (no koly trailer)");
  if (bytes::be32(t, 56) > 1 || bytes::be32(t, 60) > 1) {
    return err("Segmented Apple disk images (.dmgpart) are not supported; join the segments first");
  }
  const uint64_t xml_off = bytes::be64(t, 216), xml_len = bytes::be64(t, 224);
  if (xml_len == 0) {
    return err("This Apple disk image keeps its tables only in a resource fork (pre-Mac OS X 10.2); not supported");
  }
  if (xml_len > kMaxPlist || out_of_range(xml_off, xml_len, fsize)) {
    return err("Apple disk image: property list out of the file");
  }
  auto xml = file->read_vec(xml_off, xml_len);
  if (!xml) return fail(xml.error());
  auto top = plist::parse(*xml);
  if (!top) return fail(top.error());
  const plist::Value* fork = top->get("resource-fork");
  const plist::Value* blkx = fork ? fork->get("blkx") : nullptr;
  if (!blkx || blkx->kind != plist::Value::Kind::Array || blkx->array.empty()) {
    return err("Apple disk image without block tables");
  }
  auto io = std::make_shared<Dmg>();
  const uint64_t data_fork = bytes::be64(t, 24);
  for (const auto& el : blkx->array) {
    const plist::Value* data = el.get("Data");
    if (!data || data->kind != plist::Value::Kind::Data) continue;
    if (auto r = parse_mish(data->data, data_fork, fsize, io->chunks); !r) return fail(r.error());
  }
  std::stable_sort(io->chunks.begin(), io->chunks.end(),
                   [](const ChunkRef& a, const ChunkRef& b) { return a.first < b.first; });
  for (size_t i = 1; i < io->chunks.size(); ++i) {
    if (io->chunks[i].first < io->chunks[i - 1].end()) return err("Apple disk image: overlapping chunks");
  }
  uint64_t sectors = bytes::be64(t, 492);
  if (!io->chunks.empty()) sectors = std::max(sectors, io->chunks.back().end());
  if (sectors > kMaxSectors) return err("Apple disk image: size overflow");
  io->disk_size = sectors * 512;
  io->path = path;
  io->file = std::move(file);
  return io::Device(std::move(io));
}

}  // namespace quorlin::image::dmg
