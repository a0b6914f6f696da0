// The AES block cipher on OpenSSL's ECB mode, and XTS-AES on top of it.
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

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

// The two expanded schedules. A context is not safe for two threads at once,
// so a call that finds the context busy works on a private copy of it.
struct Aes::Impl {
  unsigned bits = 0;
  CtxPtr enc;
  CtxPtr dec;
  mutable std::mutex enc_lock;
  mutable std::mutex dec_lock;

  void run(bool encrypt, uint8_t* data, size_t len) const {
    if (len == 0) return;
    const CtxPtr& base = encrypt ? enc : dec;
    std::mutex& m = encrypt ? enc_lock : dec_lock;
    std::unique_lock lock(m, std::try_to_lock);
    CtxPtr copy;
    EVP_CIPHER_CTX* c = base.get();
    if (!lock.owns_lock()) {
      copy.reset(EVP_CIPHER_CTX_new());
      if (!copy || EVP_CIPHER_CTX_copy(copy.get(), base.get()) != 1) panic("AES context copy failed");
      c = copy.get();
    }
    int out_len = 0;
    // In-place ECB with padding off: whole blocks in, the same count out.
    if (EVP_CipherUpdate(c, data, &out_len, data, static_cast<int>(len)) != 1 ||
        static_cast<size_t>(out_len) != len)
      panic("AES block operation failed");
  }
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

// Multiplies a tweak by x in GF(2^128), the tweak read as a little-endian
// 128-bit number.
void double_tweak(uint8_t* t) {
  uint8_t carry = 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t next = t[i] >> 7;
    t[i] = static_cast<uint8_t>((t[i] << 1) | carry);
    carry = next;
  }
  if (carry) t[0] ^= 0x87;
}

void xor_into(std::span<uint8_t> buf, const std::vector<uint8_t>& stream) {
  for (size_t i = 0; i < stream.size(); ++i) buf[i] ^= stream[i];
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
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(stream.data() + i * 16, t.data(), 16);
    double_tweak(t.data());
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
