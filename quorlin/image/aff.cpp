// AFF images (version 1): files of named segments; the disk lies in pages
// stored plain or compressed with zlib, bzip2 or LZMA, possibly encrypted
// under a password-protected key, or in a raw file beside a metadata-only
// image.
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "quorlin/crypto.hpp"
#include "quorlin/image/internal.hpp"
#include "quorlin/log.hpp"
#include "quorlin/util.hpp"

namespace quorlin::image::aff {

namespace {

constexpr uint8_t kHeader[8] = {'A', 'F', 'F', '1', '0', '\r', '\n', 0};
constexpr uint64_t kMaxName = 64;
constexpr uint64_t kMinPage = 512, kMaxPage = 64 << 20;
constexpr std::string_view kEncrypted = "/aes256";

std::unexpected<Error> bad(std::string m) { return fail(ErrorKind::InvalidData, std::move(m)); }

struct Seg {
  size_t file = 0;
  uint64_t offset = 0;
  uint32_t length = 0, arg = 0;
  bool encrypted = false;
};

struct Page {
  std::string name;
  Seg seg;
};

std::optional<uint64_t> page_number(std::string_view name) {
  if (name.starts_with("page")) name.remove_prefix(4);
  else if (name.starts_with("seg")) name.remove_prefix(3);
  else return std::nullopt;
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    auto m = arith::checked_mul<uint64_t>(v, 10);
    auto a = m ? arith::checked_add<uint64_t>(*m, uint64_t(c - '0')) : std::nullopt;
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

class AffIo final : public io::BlockIo {
 public:
  std::optional<crypto::Aes> key;
  std::unordered_map<uint64_t, Page> pages;
  std::vector<io::Device> files;
  std::string path;
  uint64_t page_size = 0, image_size = 0;

  uint64_t size() const override { return image_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return path; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (out_of_range(offset, buf.size(), image_size)) return fail(past_end());
    return for_each_piece(offset, buf, page_size, [&](uint64_t n, uint64_t in, uint64_t, std::span<uint8_t> out) {
      auto p = page(n);
      if (!p) return Result<void>(fail(p.error()));
      std::memcpy(out.data(), (*p)->data() + in, out.size());
      return Result<void>{};
    });
  }
  Result<std::vector<uint8_t>> segment_data(const Seg& s, std::string_view name) const;
  Result<LastCache::Buf> page(uint64_t n) const;

 private:
  mutable LastCache cache_;
};

}  // namespace

// AES-256-CBC under the image key; the initialisation vector is the
// segment's name cut to 15 bytes and padded with zeros.
Result<std::vector<uint8_t>> decrypt(const crypto::Aes& key, std::string_view name, std::vector<uint8_t> data) {
  const size_t span = data.size() / 16 * 16;
  if (span == 0) return bad("encrypted AFF segment too short");
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), name.data(), std::min<size_t>(name.size(), 15));
  for (size_t at = 0; at < span; at += 16) {
    std::array<uint8_t, 16> c;
    std::memcpy(c.data(), data.data() + at, 16);
    key.decrypt(std::span<uint8_t, 16>(data.data() + at, 16));
    for (int i = 0; i < 16; ++i) data[at + i] ^= iv[i];
    iv = c;
  }
  data.resize(data.size() % 16 == 0 ? span : data.size() - 16);
  return data;
}

namespace {

Result<std::vector<uint8_t>> AffIo::segment_data(const Seg& s, std::string_view name) const {
  auto d = files[s.file]->read_vec(s.offset, s.length);
  if (!d) return fail(d.error());
  if (!s.encrypted) return d;
  if (!key) return bad("AFF image is sealed with a public key");
  return decrypt(*key, name, std::move(*d));
}

Result<LastCache::Buf> AffIo::page(uint64_t n) const {
  if (auto hit = cache_.get(n)) return hit;
  std::vector<uint8_t> out;
  if (auto it = pages.find(n); it != pages.end()) {
    const Seg& s = it->second.seg;
    const uint32_t flags = s.arg;
    // A page is at most a page: its stored form may grow a little when
    // compression does not pay, never beyond twice the page.
    if (s.length > 2 * page_size + 1024) return bad(fmt::format("AFF page {} too large", n));
    if (!(flags & 1) || (flags & 0xF0) != 0x30) {
      auto d = segment_data(s, it->second.name);
      if (!d) return fail(d.error());
      if (!(flags & 1)) {
        out = std::move(*d);
      } else if ((flags & 0xF0) == 0x10) {
        auto r = bunzip2(*d, page_size);
        if (!r) return fail(r.error());
        out = std::move(*r);
      } else if ((flags & 0xF0) == 0x20) {
        auto r = lzma_take(*d, page_size);
        if (!r) return bad(fmt::format("AFF LZMA page {}: {}", n, r.error().message));
        out = std::move(*r);
      } else {
        auto r = inflate_zlib(*d, page_size);
        if (!r) return fail(r.error());
        out = std::move(*r);
      }
    }
  }
  if (out.size() < page_size) out.resize(page_size, 0);
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(out));
  cache_.put(n, buf);
  return buf;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> split_files(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  const std::string stem = p.stem().string(), ext = p.extension().string();
  const auto us = stem.rfind('_');
  if (ext.empty() || us == std::string::npos || !all_digits(stem.substr(us + 1))) {
    return {path};
  }
  const std::string prefix = stem.substr(0, us + 1);
  const size_t digits = stem.size() - us - 1;
  std::vector<std::string> out;
  std::error_code ec;
  const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path e = it->path();
    const std::string s = e.stem().string();
    if (!iequal(e.extension().string(), ext) || !s.starts_with(prefix) || s.size() != prefix.size() + digits) continue;
    if (!all_digits(s.substr(prefix.size()))) continue;
    out.push_back((p.parent_path() / e.filename()).string());
  }
  if (out.empty()) return {path};
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return fs::path(a) < fs::path(b); });
  return out;
}

namespace {

Result<void> scan_file(size_t index, const io::BlockIo& f, std::unordered_map<std::string, Seg>& map) {
  uint8_t h[8];
  if (auto r = f.read_at(0, h); !r) return r;
  if (std::memcmp(h, kHeader, 8) != 0) return bad("not an AFF file");
  if (f.size() < 24) return {};
  for (uint64_t at = 8; at + 16 <= f.size();) {
    uint8_t sh[16];
    if (auto r = f.read_at(at, sh); !r) return r;
    const uint64_t nlen = bytes::be32(sh, 4), dlen = bytes::be32(sh, 8);
    if (std::memcmp(sh, "AFF\0", 4) != 0 || nlen > kMaxName || out_of_range(at, 16 + nlen + dlen + 8, f.size())) {
      log::warn("quorlin::image::aff", "{}: AFF segment chain broken at {}", f.name(), at);
      return {};
    }
    std::vector<uint8_t> nb(nlen);
    if (auto r = f.read_at(at + 16, nb); !r) return r;
    std::string name = util::utf8_str(nb);
    Seg s{index, at + 16 + nlen, uint32_t(dlen), bytes::be32(sh, 12), false};
    if (name.ends_with(kEncrypted)) {
      name.resize(name.size() - kEncrypted.size());
      s.encrypted = true;
    }
    map[name] = s;
    at += 16 + nlen + dlen + 8;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<AffIo>> open_aff(const std::string& path, std::optional<std::span<const uint8_t>> password,
                                        io::Device* raw_out) {
  auto io = std::make_shared<AffIo>();
  io->path = path;
  std::unordered_map<std::string, Seg> map;
  const auto series = split_files(path);
  for (const auto& p : series) {
    auto f = p == path ? io::FileIo::open(p) : open_regular(p);
    if (!f) return fail(f.error());
    io->files.push_back(std::move(*f));
  }
  for (size_t i = 0; i < io->files.size(); ++i)
    if (auto r = scan_file(i, *io->files[i], map); !r) return fail(r.error());
  if (auto k = map.find("affkey_aes256"); k != map.end()) {
    if (!password) return fail(ErrorKind::PermissionDenied, "AFF image is encrypted; a password is required");
    auto d = io->files[k->second.file]->read_vec(k->second.offset, k->second.length);
    if (!d) return fail(d.error());
    if (d->size() < 52 || bytes::be32(*d, 0) != 1) return bad("bad affkey_aes256 segment");
    auto digest = crypto::sha256(*password);
    auto unlock = crypto::Aes::new_(digest);
    crypto::SecretBuf image_key(Bytes(*d).subspan(4, 32));
    unlock.decrypt_blocks(image_key.span());
    auto key = crypto::Aes::new_(image_key.span());
    std::array<uint8_t, 16> check;
    std::memcpy(check.data(), d->data() + 36, 16);
    key.decrypt(check);
    if (std::any_of(check.begin(), check.end(), [](uint8_t c) { return c != 0; })) {
      return fail(ErrorKind::PermissionDenied, "Invalid password");
    }
    io->key = std::move(key);
  } else if (std::any_of(map.begin(), map.end(), [](const auto& kv) { return kv.second.encrypted; })) {
    return fail(ErrorKind::Unsupported, "AFF image is sealed with a public key");
  }
  auto named = [&](const char* n) -> Result<std::optional<std::vector<uint8_t>>> {
    auto it = map.find(n);
    if (it == map.end()) return std::nullopt;
    auto d = io->segment_data(it->second, n);
    if (!d) return fail(d.error());
    return std::optional(std::move(*d));
  };
  if (auto it = map.find("pagesize"); it != map.end()) io->page_size = it->second.arg;
  else if (auto it2 = map.find("segsize"); it2 != map.end()) io->page_size = it2->second.arg;
  std::optional<uint64_t> image_size;
  auto isz = named("imagesize");
  if (!isz) return fail(isz.error());
  if (*isz && (*isz)->size() == 8) image_size = uint64_t(bytes::be32(**isz, 4)) << 32 | bytes::be32(**isz, 0);
  uint64_t highest = 0;
  for (const auto& [name, seg] : map) {
    if (auto n = page_number(name)) {
      io->pages.emplace(*n, Page{name, seg});
      highest = std::max(highest, *n);
    }
  }
  if (io->pages.empty()) {
    auto ext = named("raw_image_file_extension");
    if (!ext) return fail(ext.error());
    if (*ext) {
      const std::string e = util::utf8_str(**ext);
      auto raw = open_regular(with_extension(path, e));
      if (!raw) return fail(raw.error());
      io->image_size = image_size ? std::min(*image_size, (*raw)->size()) : (*raw)->size();
      io->page_size = 512;
      *raw_out = std::move(*raw);
      return io;
    }
  }
  if (!arith::is_pow2(io->page_size) || io->page_size < kMinPage || io->page_size > kMaxPage) {
    return bad("bad AFF page size");
  }
  if (!image_size && !io->pages.empty()) image_size = arith::sat_mul(highest + 1, io->page_size);
  if (!image_size || *image_size == 0) return bad("AFF image size unknown");
  io->image_size = *image_size;
  return io;
}

Result<io::Device> open_with_password(const std::string& path, std::optional<std::span<const uint8_t>> password) {
  io::Device raw;
  auto io = open_aff(path, password, &raw);
  if (!io) return fail(io.error());
  if (raw) return io::Device(io::SliceIo::make(raw, 0, (*io)->image_size, path));
  return io::Device(std::move(*io));
}

}  // namespace quorlin::image::aff
