// Random bytes, BLAKE2b and ChaCha20-Poly1305 from libsodium.
#include <sodium.h>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin::crypto {

namespace {

void ensure_init() {
  static const int rc = sodium_init();
  if (rc < 0) panic("libsodium could not start");
}

}  // namespace

void random_bytes(std::span<uint8_t> out) {
  ensure_init();
  randombytes_buf(out.data(), out.size());
}

Digest blake2b_256(std::span<const uint8_t> data) {
  ensure_init();
  Digest d{};
  crypto_generichash(d.data(), d.size(), data.data(), data.size(), nullptr, 0);
  return d;
}

bool aead_seal(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> plain, std::span<uint8_t> out) {
  ensure_init();
  if (out.size() != plain.size() + kAeadTag) return false;
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                                   ad.data(), ad.size(), nullptr, nonce.data(),
                                                   key.data()) == 0 &&
         len == out.size();
}

bool aead_open(std::span<const uint8_t, 32> key, std::span<const uint8_t, 12> nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  ensure_init();
  if (sealed.size() < kAeadTag || out.size() != sealed.size() - kAeadTag) return false;
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(),
                                                   nonce.data(), key.data()) == 0 &&
         len == out.size();
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Read through a volatile so the OR chain is not turned into an early exit.
  volatile uint8_t v = diff;
  return v == 0;
}

}  // namespace quorlin::crypto
