// The AD encryption container around an EWF segment file: a header with a
// password-protected key, then the segment encrypted with AES in counter
// mode.
#include <cstring>

#include "quorlin/crypto.hpp"
#include "quorlin/image/internal.hpp"

namespace quorlin::image::ewf {

namespace {

constexpr uint64_t kMaxHeader = 262144;
constexpr uint8_t kMagic[8] = {'A', 'D', 'C', 'R', 'Y', 'P', 'T', 0};

Error bad_header() { return Error{ErrorKind::InvalidData, "bad AD encryption header"}; }

class AesCtrIo final : public io::BlockIo {
 public:
  AesCtrIo(crypto::Aes key, io::Device file) : key_(std::move(key)), file_(std::move(file)) {}
  uint64_t size() const override { return arith::sat_sub<uint64_t>(file_->size(), 512); }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return file_->name(); }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (out_of_range(offset, buf.size(), size())) return fail(past_end("read past end of file"));
    if (buf.empty()) return {};
    const uint64_t lo = offset / 16 * 16;
    const uint64_t hi = std::min(arith::div_ceil<uint64_t>(offset + buf.size(), 16) * 16, size());
    auto span = file_->read_vec(lo + 512, hi - lo);
    if (!span) return fail(span.error());
    for (uint64_t p = lo; p < hi; p += 16) {
      std::array<uint8_t, 16> ctr{};
      const uint64_t block = p / 16;
      for (int i = 0; i < 8; ++i) ctr[8 + i] = uint8_t(block >> (56 - 8 * i));
      key_.encrypt(ctr);
      const uint64_t n = std::min<uint64_t>(16, hi - p);
      for (uint64_t i = 0; i < n; ++i) (*span)[p - lo + i] ^= ctr[i];
    }
    std::memcpy(buf.data(), span->data() + (offset - lo), buf.size());
    return {};
  }

 private:
  crypto::Aes key_;
  io::Device file_;
};

}  // namespace

// HMAC-SHA512 (RFC 2104): 128-byte blocks, a longer key hashed first.
std::array<uint8_t, 64> hmac_sha512(Bytes key, Bytes message) {
  crypto::Secret<128> k;
  if (key.size() > 128) {
    auto d = crypto::sha512({key});
    std::memcpy(k.data(), d.data(), 64);
  } else if (!key.empty()) {
    std::memcpy(k.data(), key.data(), key.size());
  }
  crypto::Secret<128> ipad, opad;
  for (size_t i = 0; i < 128; ++i) {
    ipad.bytes[i] = k.bytes[i] ^ 0x36;
    opad.bytes[i] = k.bytes[i] ^ 0x5C;
  }
  auto inner = crypto::sha512({ipad.span(), message});
  return crypto::sha512({opad.span(), inner});
}

namespace {

void pbkdf2_sha512(Bytes password, Bytes salt, uint32_t iterations, std::span<uint8_t> out) {
  for (uint32_t block = 1, done = 0; done < out.size(); ++block) {
    std::vector<uint8_t> msg(salt.begin(), salt.end());
    for (int i = 0; i < 4; ++i) msg.push_back(uint8_t(block >> (24 - 8 * i)));
    auto u = hmac_sha512(password, msg);
    auto t = u;
    for (uint32_t it = 1; it < iterations; ++it) {
      u = hmac_sha512(password, u);
      for (size_t i = 0; i < 64; ++i) t[i] ^= u[i];
    }
    const size_t n = std::min<size_t>(64, out.size() - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += static_cast<uint32_t>(n);
  }
}

struct Wrapper {
  uint32_t header_size, klass, hash, iterations, salt, key, check;
};

Wrapper fields(Bytes h) {
  return Wrapper{bytes::le32(h, 12), bytes::le32(h, 24), bytes::le32(h, 28), bytes::le32(h, 32),
                 bytes::le32(h, 36), bytes::le32(h, 40), bytes::le32(h, 44)};
}

}  // namespace

bool wrapper_header(Bytes h) {
  if (h.size() < 48 || std::memcmp(h.data(), kMagic, 8) != 0 || bytes::le32(h, 8) != 1) return false;
  const Wrapper w = fields(h);
  return w.header_size >= 512 && w.header_size <= kMaxHeader && w.klass >= 1 && w.klass <= 3 &&
         (w.hash == 1 || w.hash == 2) && w.iterations && w.salt && w.key && w.check &&
         48 + uint64_t(w.salt) + w.key + w.check <= w.header_size;
}

Result<io::Device> segment_io(const std::string& path, Password password, std::optional<KeyCache>& cache) {
  auto f = open_regular(path);
  if (!f) return fail(f.error());
  io::Device file = std::move(*f);
  auto head = file->read_vec(0, std::min<uint64_t>(file->size(), kMaxHeader));
  if (!head) return fail(head.error());
  if (head->size() < 8 || std::memcmp(head->data(), kMagic, 8) != 0) return file;
  if (!wrapper_header(*head) || fields(*head).header_size > head->size()) return fail(bad_header());
  if (!password) return fail(ErrorKind::PermissionDenied, "EWF image is encrypted; a password is required");
  const Wrapper w = fields(*head);
  const Bytes hdr = Bytes(*head).subspan(24, w.header_size - 24);
  if (!cache || !std::equal(hdr.begin(), hdr.end(), cache->header.begin(), cache->header.end())) {
    const uint64_t area = arith::div_ceil<uint64_t>(w.key, 16) * 16;
    if (w.key != 8 * w.klass + 8 || w.iterations > 10000000 || w.check > 64 || 48 + w.salt + area > head->size()) {
      return fail(bad_header());
    }
    const Bytes salt = Bytes(*head).subspan(48, w.salt);
    const Bytes wrapped = Bytes(*head).subspan(48 + w.salt, area);
    const Bytes check = bytes::sub(*head, 48 + uint64_t(w.salt) + w.key, w.check);
    crypto::SecretBuf kek(w.key);
    std::vector<uint8_t> mac;
    if (w.hash == 1) {
      crypto::pbkdf2(*password, salt, w.iterations, kek.span());
      mac.resize(32);
      crypto::Hmac::new_(kek.span()).mac(wrapped.first(w.key), mac);
    } else {
      pbkdf2_sha512(*password, salt, w.iterations, kek.span());
      auto m = hmac_sha512(kek.span(), wrapped.first(w.key));
      mac.assign(m.begin(), m.end());
    }
    if (w.check > mac.size() || check.size() != w.check || !std::equal(check.begin(), check.end(), mac.begin())) {
      return fail(ErrorKind::PermissionDenied, "Invalid password");
    }
    auto aes = crypto::Aes::new_(kek.span());
    std::vector<uint8_t> key(wrapped.begin(), wrapped.end());
    aes.decrypt_blocks(key);
    key.resize(w.key);
    cache = KeyCache{std::vector<uint8_t>(hdr.begin(), hdr.end()), std::move(key)};
  }
  return io::Device(std::make_shared<AesCtrIo>(crypto::Aes::new_(cache->key), std::move(file)));
}

}  // namespace quorlin::image::ewf
