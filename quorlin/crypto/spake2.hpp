// SPAKE2 over the Ed25519 group, asymmetric sides A and B: the construction
// of python-spake2 0.8 with its default parameters, so that a peer written
// with that library agrees on the key.
//
// A message is 33 bytes: the sender's side byte ('A' or 'B') and a 32-byte
// Ed25519 element. The key is SHA-256 over SHA-256(password),
// SHA-256(identity A), SHA-256(identity B), A's element, B's element and the
// shared element.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin::crypto::spake2 {

inline constexpr size_t kMessage = 33;
using Message = std::array<uint8_t, kMessage>;

enum class Side : uint8_t { A = 'A', B = 'B' };

// One side of one exchange; `start` once, then `finish` once.
class Spake2 {
 public:
  Spake2(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
         std::span<const uint8_t> id_b);

  // The outbound message, with a fresh random scalar.
  Message start();
  // The same with a given 32-byte little-endian scalar (reduced modulo the
  // group order); for known-answer tests.
  Message start_with(std::span<const uint8_t, 32> scalar);

  // The shared key from the peer's message; invalid data "invalid key
  // exchange message" for a message from the same side, an element that is
  // not in the prime-order group, or our own element reflected back.
  Result<Secret<32>> finish(std::span<const uint8_t> inbound);

 private:
  Side side_;
  Secret<32> pw_hash_;
  Digest id_a_hash_, id_b_hash_;
  Secret<32> pw_scalar_;
  Secret<32> xy_scalar_;
  std::array<uint8_t, 32> outbound_{};
  bool started_ = false;
};

// The password's scalar (HKDF-SHA256 expansion "SPAKE2 pw" to 48 bytes, read
// big-endian, reduced modulo the group order), little-endian.
Secret<32> password_scalar(std::span<const uint8_t> password);

}  // namespace quorlin::crypto::spake2
