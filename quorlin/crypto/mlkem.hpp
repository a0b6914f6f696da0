// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation,
// with the deterministic internal forms exposed for known-answer tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin::crypto::mlkem {

inline constexpr size_t kEncapsKey = 1184;
inline constexpr size_t kDecapsKey = 2400;
inline constexpr size_t kCiphertext = 1088;

struct KeyPair {
  std::vector<uint8_t> ek;  // 1184 bytes
  SecretBuf dk;             // 2400 bytes
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;  // 1088 bytes
  Secret<32> shared;
};

// ML-KEM.KeyGen_internal(d, z).
KeyPair keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z);
// Key generation with fresh randomness.
KeyPair keygen();

// The encapsulation-key check of FIPS 203: the length, and every
// coefficient below q (re-encoding gives the same bytes).
bool check_encaps_key(std::span<const uint8_t> ek);

// ML-KEM.Encaps_internal(ek, m); the key must have passed the check.
Encapsulation encaps_internal(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m);
// Encapsulation with a fresh m; invalid data "invalid key exchange message"
// for a key that fails the check.
Result<Encapsulation> encaps(std::span<const uint8_t> ek);

// ML-KEM.Decaps with its input checks (lengths, the hash of the embedded
// encapsulation key); a ciphertext that does not re-encrypt gives the
// implicit-rejection secret.
Result<Secret<32>> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext);

}  // namespace quorlin::crypto::mlkem
