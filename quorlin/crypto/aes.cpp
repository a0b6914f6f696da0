// The AES block cipher on OpenSSL's ECB mode, and XTS-AES on top of it.
#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const EVP_CIPHER* ecb_cipher(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: panic("AES key must be 128, 192 or 256 bits");
  }
}

CtxPtr make_ctx(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool enc) {
  CtxPtr c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), cipher, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1)
    panic("AES key schedule failed");
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

}  // namespace

// The two expanded schedules. A context is changed by every operation, so
// the schedules made by new_ serve only as templates that are copied (which
// reads them and nothing else); operations run on working copies kept in a
// small pool, one per thread that is using the key at that moment.
struct Aes::Impl {
  unsigned bits = 0;
  CtxPtr enc;
  CtxPtr dec;
  mutable std::mutex lock;
  mutable std::vector<CtxPtr> free_enc;
  mutable std::vector<CtxPtr> free_dec;

  CtxPtr acquire(bool encrypt) const {
    {
      std::lock_guard g(lock);
      auto& pool = encrypt ? free_enc : free_dec;
      if (!pool.empty()) {
        CtxPtr c = std::move(pool.back());
        pool.pop_back();
        return c;
      }
    }
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c || EVP_CIPHER_CTX_copy(c.get(), (encrypt ? enc : dec).get()) != 1)
      panic("AES context copy failed");
    return c;
  }

  void release(bool encrypt, CtxPtr c) const {
    std::lock_guard g(lock);
    auto& pool = encrypt ? free_enc : free_dec;
    if (pool.size() < kPoolLimit) pool.push_back(std::move(c));
  }

  void run(bool encrypt, uint8_t* data, size_t len) const {
    if (len == 0) return;
    CtxPtr c = acquire(encrypt);
    int out_len = 0;
    // In-place ECB with padding off: whole blocks in, the same count out.
    if (EVP_CipherUpdate(c.get(), data, &out_len, data, static_cast<int>(len)) != 1 ||
        static_cast<size_t>(out_len) != len)
      panic("AES block operation failed");
    release(encrypt, std::move(c));
  }

  static constexpr size_t kPoolLimit = 16;
};

Aes Aes::new_(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = ecb_cipher(key.size());
  auto impl = std::make_shared<Impl>();
  impl->bits = static_cast<unsigned>(key.size() * 8);
  impl->enc = make_ctx(cipher, key, true);
  impl->dec = make_ctx(cipher, key, false);
  return Aes(std::move(impl));
}

unsigned Aes::bits() const { return impl_->bits; }

void Aes::encrypt(std::span<uint8_t, 16> block) const { impl_->run(true, block.data(), 16); }
void Aes::decrypt(std::span<uint8_t, 16> block) const { impl_->run(false, block.data(), 16); }

// OpenSSL takes large runs in one call, so the whole buffer goes at once;
// chunks keep the length within an int.
static void run_blocks(const Aes::Impl& impl, bool encrypt, std::span<uint8_t> buf) {
  size_t whole = buf.size() / 16 * 16;
  constexpr size_t kChunk = size_t{1} << 30;
  for (size_t off = 0; off < whole; off += kChunk)
    impl.run(encrypt, buf.data() + off, std::min(kChunk, whole - off));
}

void Aes::encrypt_blocks(std::span<uint8_t> buf) const { run_blocks(*impl_, true, buf); }
void Aes::decrypt_blocks(std::span<uint8_t> buf) const { run_blocks(*impl_, false, buf); }

namespace {

// The tweak as a little-endian 128-bit number in two 64-bit halves.
struct Tweak {
  uint64_t lo = 0, hi = 0;
  // Multiplies by x in GF(2^128): shift left one bit; when the top bit falls
  // out, reduce with 0x87.
  void twice() {
    const uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo = (lo << 1) ^ (0x87 & (0 - carry));
  }
};

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

void xor_into(std::span<uint8_t> buf, const std::vector<uint8_t>& stream) {
  uint8_t* b = buf.data();
  const uint8_t* t = stream.data();
  for (size_t i = 0; i < stream.size(); ++i) b[i] ^= t[i];
}

}  // namespace

void Xts::crypt(uint64_t unit, std::span<uint8_t> buf, bool encrypt) const {
  std::array<uint8_t, 16> t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(unit >> (8 * i));
  tweak.encrypt(t);
  const size_t n = buf.size() / 16;
  if (n == 0) return;
  // The whole tweak stream first, so the cipher sees all blocks in one call.
  std::vector<uint8_t> stream(n * 16);
  Tweak tw{load64(t.data()), load64(t.data() + 8)};
  for (size_t i = 0; i < n; ++i) {
    store64(stream.data() + i * 16, tw.lo);
    store64(stream.data() + i * 16 + 8, tw.hi);
    tw.twice();
  }
  auto blocks = buf.first(n * 16);
  xor_into(blocks, stream);
  if (encrypt)
    data.encrypt_blocks(blocks);
  else
    data.decrypt_blocks(blocks);
  xor_into(blocks, stream);
  wipe(stream.data(), stream.size());
}

}  // namespace quorlin::crypto
