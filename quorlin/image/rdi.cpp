// Compressed multi-volume images: volume files whose data parts form one
// stream of frames; a directory found from the stream's last frame names the
// disk objects, whose chunk index maps the disk onto chunk frames (CRC-32,
// optionally XTS-AES-128 encrypted and zlib-compressed).
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "quorlin/checksum.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/image/internal.hpp"

namespace quorlin::image::rdi {

namespace {

constexpr uint32_t kSig = 0xD754DA33, kSigV2 = 0x2F93A07C, kSigLegacy = 0x44686EB4;
constexpr uint64_t kMaxFrame = 0x4000000;
constexpr uint64_t kMaxVolumes = 0xFFF600;
// The fixed value the password check folds into the first four decrypted
// bytes of every encrypted frame.
constexpr uint32_t kCheckValue = 0x9E3779B9;
constexpr uint8_t kSalt[16] = {0x5c, 0x2a, 0x8e, 0x31, 0xd0, 0x7b, 0x94, 0x6f,
                               0x0a, 0x3d, 0xe8, 0xc1, 0x7b, 0x52, 0x94, 0xe6};

std::unexpected<Error> bad(std::string_view m) { return fail(ErrorKind::InvalidData, fmt::format("compressed image: {}", m)); }

struct Vol {
  uint64_t data_offset = 0, length = 0, start = 0;
  io::Device file;
};

struct Chunk {
  uint64_t offset = 0, length = 0, frame_offset = 0;
  uint32_t frame_length = 0;
};

struct Frame {
  std::vector<uint8_t> head, payload;
  uint8_t type = 0;
};

class RdrIo final : public io::BlockIo {
 public:
  std::string path;
  std::vector<Vol> vols;
  uint64_t stream_length = 0, disk_size = 0;
  std::vector<Chunk> chunks;
  uint32_t object = 0;
  std::vector<uint8_t> password;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return path; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  Result<Frame> frame(uint64_t offset, uint64_t length) const;

 private:
  Result<void> stream_read(uint64_t offset, std::span<uint8_t> out) const;
  const crypto::Xts& keys() const;
  Result<LastCache::Buf> chunk_bytes(size_t index) const;
  mutable std::once_flag keys_once_;
  mutable std::optional<crypto::Xts> keys_;
  mutable LastCache cache_;
};

const crypto::Xts& RdrIo::keys() const {
  std::call_once(keys_once_, [&] {
    const std::vector<uint8_t> pw = password.empty() ? std::vector<uint8_t>{0} : password;
    crypto::Secret<32> k;
    crypto::pbkdf2(pw, kSalt, 6970, k.span());
    keys_.emplace(crypto::Xts{crypto::Aes::new_(std::span(k.bytes).first(16)), crypto::Aes::new_(std::span(k.bytes).last(16))});
  });
  return *keys_;
}

Result<void> RdrIo::stream_read(uint64_t offset, std::span<uint8_t> out) const {
  for (size_t done = 0; done < out.size();) {
    const uint64_t pos = offset + done;
    auto it = std::upper_bound(vols.begin(), vols.end(), pos, [](uint64_t p, const Vol& v) { return p < v.start + v.length; });
    if (it == vols.end() || pos < it->start) return bad("bad frame length");
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, it->start + it->length - pos));
    if (auto r = it->file->read_at(pos - it->start + it->data_offset, out.subspan(done, n)); !r) return r;
    done += n;
  }
  return {};
}

Result<Frame> RdrIo::frame(uint64_t offset, uint64_t length) const {
  if (length < 12 || length > kMaxFrame || out_of_range(offset, length, stream_length)) return bad("bad frame length");
  std::vector<uint8_t> b(length);
  if (auto r = stream_read(offset, b); !r) return fail(r.error());
  if (bytes::le32(b, 0) != kSig || bytes::le32(b, 4) != length) return bad("bad frame header");
  const uint8_t flags = b[9], e = b[10], h = b[11];
  if (flags > 15 || (flags & 0x0A) == 0x0A || 12u + e + h > length) return bad("bad frame flags");
  Bytes ext = Bytes(b).subspan(12, e);
  size_t word = 0;
  auto next_word = [&]() -> std::optional<uint32_t> {
    if (!bytes::fits(ext, 4 * word, 4)) return std::nullopt;
    return bytes::le32(ext, 4 * word++);
  };
  std::optional<uint32_t> crc, enc, plain_len;
  if (flags & 0x01 && !(crc = next_word())) return bad("frame ext too short");
  if (flags & 0x04 && !(enc = next_word())) return bad("frame ext too short");
  if (flags & 0x0A && !(plain_len = next_word())) return bad("frame ext too short");
  Frame f;
  f.type = b[8] & 0x7F;
  f.head.assign(b.begin() + 12 + e, b.begin() + 12 + e + h);
  f.payload.assign(b.begin() + 12 + e + h, b.end());
  if (crc && checksum::crc32(f.payload) != *crc) return bad("frame CRC mismatch");
  if (enc) {
    const uint32_t filler = *enc >> 16;
    if (f.payload.size() % 16 != 0 || f.payload.size() < filler) return bad("bad encrypted frame");
    keys().crypt(offset, f.payload, false);
    const uint32_t x = bytes::le32(f.payload, 0) ^ kCheckValue;
    if (((x >> 16) ^ (x & 0xFFFF)) != (*enc & 0xFFFF)) return fail(ErrorKind::PermissionDenied, "wrong image password");
    f.payload.resize(f.payload.size() - filler);
  }
  if (flags & 0x08) return fail(ErrorKind::Unsupported, "zstd-compressed image frames are not supported");
  if (flags & 0x02) {
    if (*plain_len > kMaxFrame) return bad("compressed frame too large");
    auto out = inflate_zlib(f.payload, *plain_len);
    if (!out) return fail(out.error());
    if (out->size() != *plain_len) return bad("short compressed frame");
    f.payload = std::move(*out);
  }
  return f;
}

Result<LastCache::Buf> RdrIo::chunk_bytes(size_t index) const {
  if (auto hit = cache_.get(index)) return hit;
  const Chunk& c = chunks[index];
  auto f = frame(c.frame_offset, c.frame_length);
  if (!f) return fail(f.error());
  if (f->type != 32 || f->head.size() < 24 || bytes::le32(f->head, 0) != object || bytes::le64(f->head, 8) != c.offset) {
    return bad("chunk frame does not match its index");
  }
  if (f->payload.size() < c.length) f->payload.resize(c.length, 0);
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(f->payload));
  cache_.put(index, buf);
  return buf;
}

Result<void> RdrIo::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end());
  for (size_t done = 0; done < buf.size();) {
    const uint64_t pos = offset + done;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), pos,
                               [](uint64_t p, const Chunk& c) { return p < c.offset + c.length; });
    const uint64_t left = buf.size() - done;
    if (it == chunks.end() || pos < it->offset) {
      const size_t n = static_cast<size_t>(it == chunks.end() ? left : std::min(left, it->offset - pos));
      std::fill_n(buf.begin() + static_cast<ptrdiff_t>(done), n, 0);
      done += n;
      continue;
    }
    auto data = chunk_bytes(static_cast<size_t>(it - chunks.begin()));
    if (!data) return fail(data.error());
    const size_t n = static_cast<size_t>(std::min(left, it->length - (pos - it->offset)));
    std::memcpy(buf.data() + done, (*data)->data() + (pos - it->offset), n);
    done += n;
  }
  return {};
}

std::string volume_path(const std::string& path, uint64_t n, bool drop_one = false) {
  if (n == 1) return path;
  namespace fs = std::filesystem;
  const fs::path p(path);
  std::string stem = p.stem().string();
  if (drop_one && !stem.empty()) stem.pop_back();
  return (p.parent_path() / (stem + std::to_string(n) + p.extension().string())).string();
}

// The size table, read backwards from the end of the last volume towards
// the first; each volume's usable end is where its part of the table starts.
Result<std::vector<uint64_t>> size_table(std::vector<Vol>& vols, std::vector<uint64_t>& usable, uint32_t count, uint32_t gap) {
  std::vector<uint8_t> table(uint64_t(count) * 8);
  uint64_t missing = table.size();
  for (size_t k = vols.size(); k-- > 0 && missing > 0;) {
    const uint64_t fsize = vols[k].file->size();
    uint64_t end, room;
    if (k + 1 == vols.size()) {
      if (fsize < uint64_t(gap) + 88) return bad("bad size table");
      end = fsize - 36 - gap;
      room = fsize - gap - 88;
    } else {
      if (fsize < 52) return bad("bad size table");
      end = fsize;
      room = fsize - 52;
    }
    const uint64_t take = std::min(room, missing);
    if (auto r = vols[k].file->read_at(end - take, std::span(table).subspan(missing - take, take)); !r) return fail(r.error());
    missing -= take;
    usable[k] = end - take;
  }
  if (missing > 0) return bad("bad size table");
  std::vector<uint64_t> sizes(count);
  for (uint32_t i = 0; i < count; ++i) {
    sizes[i] = bytes::le64(table, 8 * i);
    if (sizes[i] == 0) return bad("bad size table");
  }
  return sizes;
}

Result<void> open_volumes(const std::string& path, io::Device first, Bytes head, RdrIo& io) {
  std::vector<Vol> vols{Vol{52, 0, 0, first}};
  const uint64_t image_id = bytes::le64(head, 28);
  if (bytes::le32(head, 36) != 1) return bad("this is not the first volume of the image");
  bool more = bytes::le32(head, 40) != 0;
  const bool stem_one = std::filesystem::path(path).stem().string().ends_with("1");
  for (uint64_t n = 2; more; ++n) {
    if (n > kMaxVolumes) return bad("too many volumes");
    std::string p = volume_path(path, n);
    if (!is_regular_file(p) && stem_one) p = volume_path(path, n, true);
    auto f = open_regular(p);
    if (!f) return fail(f.error().kind, fmt::format("missing image volume {}: {}", p, f.error().message));
    if ((*f)->size() < 52) return bad("volume too small");
    uint8_t h[52];
    if (auto r = (*f)->read_at(0, h); !r) return fail(r.error());
    if (bytes::le32(h, 0) != kSig || bytes::le32(h, 4) != 52 || h[8] != 1 || bytes::le64(h, 28) != image_id ||
        bytes::le32(h, 36) != n) {
      return bad(fmt::format("{} does not belong to this image", p));
    }
    more = bytes::le32(h, 40) != 0;
    vols.push_back(Vol{52, 0, 0, std::move(*f)});
  }
  const auto& last = vols.back().file;
  if (last->size() < 88) return bad("missing footer");
  uint8_t foot[36];
  if (auto r = last->read_at(last->size() - 36, foot); !r) return fail(r.error());
  if (bytes::le32(foot, 0) != kSig || bytes::le32(foot, 4) != 36 || foot[8] != 2) return bad("bad footer");
  const uint32_t count = bytes::le32(foot, 28), gap = bytes::le32(foot, 32);
  if (count == 0 || count > vols.size()) return bad("volume count mismatch");
  std::vector<uint64_t> usable(vols.size());
  for (size_t k = 0; k < vols.size(); ++k) usable[k] = vols[k].file->size();
  auto sizes = size_table(vols, usable, count, gap);
  if (!sizes) return fail(sizes.error());
  uint64_t start = 0;
  for (size_t k = 0; k < vols.size(); ++k) {
    const uint64_t len = k < sizes->size() ? (*sizes)[k] : 0;
    if (usable[k] < 52 || usable[k] - 52 < len) return bad("volume shorter than recorded");
    vols[k].length = len;
    vols[k].start = start;
    start = arith::sat_add(start, len);
  }
  io.vols = std::move(vols);
  io.stream_length = start;
  return {};
}

Result<void> parse_index(RdrIo& io) {
  if (io.stream_length < 24) return bad("stream too small");
  auto ptr = io.frame(io.stream_length - 24, 24);
  if (!ptr) return fail(ptr.error());
  if (ptr->type != 3 || ptr->head.size() != 12) return bad("missing directory pointer");
  auto dir = io.frame(bytes::le64(ptr->head, 0), bytes::le32(ptr->head, 8));
  if (!dir) return fail(dir.error());
  if (dir->type != 8) return bad("bad directory frame");
  bool found = false;
  for (size_t at = 0; at + 20 <= dir->payload.size(); at += 20) {
    Bytes e = Bytes(dir->payload).subspan(at, 20);
    const uint8_t type = e[16] & 0x7F;
    if (type != 16 && type != 17 && type != 19) continue;
    auto f = io.frame(bytes::le64(e, 0), bytes::le32(e, 8));
    if (!f) return fail(f.error());
    const Bytes p = f->payload;
    if (p.size() < 28) return bad("short chunk index");
    const uint64_t disk = bytes::le64(p, 0), chunk = bytes::le32(p, 16), n = bytes::le32(p, 24);
    const uint64_t esize = type == 16 ? 12 : type == 19 ? 28 : 24;
    if (chunk < 1 || chunk > (1 << 24) || (p.size() - 28) / esize < n) return bad("bad chunk index");
    if (found && disk <= io.disk_size) continue;
    std::vector<Chunk> list;
    for (uint64_t k = 0; k < n; ++k) {
      Bytes en = p.subspan(28 + esize * k, esize);
      Chunk c{k * chunk, chunk, bytes::le64(en, 0), bytes::le32(en, 8)};
      if (type == 17) c.offset = bytes::le64(en, 12), c.length = bytes::le32(en, 20);
      if ((c.frame_offset == 0 && c.frame_length == 0) || c.offset >= disk) continue;
      c.length = std::min(c.length, disk - c.offset);
      list.push_back(c);
    }
    std::stable_sort(list.begin(), list.end(), [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    // A chunk that starts inside the one before it is left out, so that the
    // search by end offset stays sound on a hostile index.
    std::vector<Chunk> kept;
    for (const auto& c : list)
      if (kept.empty() || c.offset >= kept.back().offset + kept.back().length) kept.push_back(c);
    io.chunks = std::move(kept);
    io.disk_size = disk;
    io.object = bytes::le32(e, 12);
    found = true;
  }
  if (!found) return bad("no disk object in image");
  return {};
}

}  // namespace

uint8_t sniff(const std::string& path, Bytes head) {
  if (head.size() < 12) return 255;
  const uint32_t sig = bytes::le32(head, 0);
  bool ours = sig == kSigV2 || sig == kSigLegacy;
  if (sig == kSig) ours = (bytes::le32(head, 4) == 52 && head[8] == 1) || head[9] <= 15;
  if (!ours) return 255;
  std::string ext = extension_of(path);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "rdi" ? 8 : 5;
}

Result<io::Device> open_with_password(const std::string& path, std::optional<std::span<const uint8_t>> password) {
  auto f = io::FileIo::open(path);
  if (!f) return fail(f.error());
  io::Device file = std::move(*f);
  if (file->size() < 12) return bad("file too small");
  auto head = file->read_vec(0, std::min<uint64_t>(file->size(), 52));
  if (!head) return fail(head.error());
  const uint32_t sig = bytes::le32(*head, 0);
  if (sig == kSigV2) return fail(ErrorKind::Unsupported, "compressed image v2 images are not supported");
  if (sig == kSigLegacy) return fail(ErrorKind::Unsupported, "legacy compressed image archive is not supported");
  if (sig != kSig) return bad("bad signature");
  auto io = std::make_shared<RdrIo>();
  io->path = path;
  if (password) io->password.assign(password->begin(), password->end());
  if (head->size() < 52 || bytes::le32(*head, 4) != 52 || (*head)[8] != 1) {
    io->vols = {Vol{0, file->size(), 0, file}};
    io->stream_length = file->size();
  } else if (auto r = open_volumes(path, file, *head, *io); !r) {
    return fail(r.error());
  }
  if (auto r = parse_index(*io); !r) return fail(r.error());
  return io::Device(std::move(io));
}

}  // namespace quorlin::image::rdi
