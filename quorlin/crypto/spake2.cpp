// SPAKE2 on libsodium's Ed25519 group operations.
#include "quorlin/crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quorlin::crypto::spake2 {

namespace {

// The blinding elements M and N: the "arbitrary elements" of the seeds "M"
// and "N" (HKDF expansion "SPAKE2 arbitrary element", the first valid y at
// or after it, times 8), in Ed25519 encoding.
constexpr std::array<uint8_t, 32> kM = {
    0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
    0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr std::array<uint8_t, 32> kN = {
    0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
    0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

const std::array<uint8_t, 32>& blinding(Side s) { return s == Side::A ? kM : kN; }
const std::array<uint8_t, 32>& unblinding(Side s) { return s == Side::A ? kN : kM; }

Error bad_message() { return Error{ErrorKind::InvalidData, "invalid key exchange message"}; }

}  // namespace

Secret<32> password_scalar(std::span<const uint8_t> password) {
  // HKDF with an empty salt: the pseudo-random key is HMAC(zeros, password).
  Secret<32> prk = hkdf_extract({}, password);
  static constexpr uint8_t kInfo[] = {'S', 'P', 'A', 'K', 'E', '2', ' ', 'p', 'w'};
  Secret<48> wide;
  hkdf_expand(prk.span(), kInfo, wide.span());
  // Big-endian 48 bytes become a little-endian 64-byte number to reduce.
  Secret<64> le;
  for (size_t i = 0; i < 48; ++i) le.bytes[i] = wide.bytes[47 - i];
  Secret<32> s;
  crypto_core_ed25519_scalar_reduce(s.data(), le.data());
  return s;
}

Spake2::Spake2(Side side, std::span<const uint8_t> password, std::span<const uint8_t> id_a,
               std::span<const uint8_t> id_b)
    : side_(side),
      id_a_hash_(sha256(id_a)),
      id_b_hash_(sha256(id_b)),
      pw_scalar_(password_scalar(password)) {
  Digest d = sha256(password);
  std::memcpy(pw_hash_.data(), d.data(), 32);
  wipe(d.data(), 32);
}

Message Spake2::start() {
  Secret<32> s;
  crypto_core_ed25519_scalar_random(s.data());
  return start_with(s.span());
}

Message Spake2::start_with(std::span<const uint8_t, 32> scalar) {
  if (started_) panic("SPAKE2 started twice");
  started_ = true;
  Secret<64> wide;
  std::memcpy(wide.data(), scalar.data(), 32);
  crypto_core_ed25519_scalar_reduce(xy_scalar_.data(), wide.data());
  std::array<uint8_t, 32> xy{}, blind{};
  if (crypto_scalarmult_ed25519_base_noclamp(xy.data(), xy_scalar_.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(blind.data(), pw_scalar_.data(), blinding(side_).data()) != 0 ||
      crypto_core_ed25519_add(outbound_.data(), xy.data(), blind.data()) != 0)
    panic("SPAKE2 message could not be formed");
  Message m;
  m[0] = static_cast<uint8_t>(side_);
  std::copy(outbound_.begin(), outbound_.end(), m.begin() + 1);
  return m;
}

Result<Secret<32>> Spake2::finish(std::span<const uint8_t> inbound) {
  if (!started_) panic("SPAKE2 finished before it started");
  const uint8_t want = side_ == Side::A ? 'B' : 'A';
  if (inbound.size() != kMessage || inbound[0] != want) return fail(bad_message());
  const uint8_t* elem = inbound.data() + 1;
  // Only elements of the prime-order subgroup, never the identity.
  if (crypto_core_ed25519_is_valid_point(elem) != 1) return fail(bad_message());
  if (std::equal(outbound_.begin(), outbound_.end(), elem)) return fail(bad_message());
  Secret<32> neg_pw;
  crypto_core_ed25519_scalar_negate(neg_pw.data(), pw_scalar_.data());
  std::array<uint8_t, 32> unblind{}, base{};
  Secret<32> k;
  if (crypto_scalarmult_ed25519_noclamp(unblind.data(), neg_pw.data(), unblinding(side_).data()) != 0 ||
      crypto_core_ed25519_add(base.data(), elem, unblind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), xy_scalar_.data(), base.data()) != 0)
    return fail(bad_message());
  std::span<const uint8_t> x = side_ == Side::A ? std::span<const uint8_t>(outbound_)
                                                : std::span<const uint8_t>(elem, 32);
  std::span<const uint8_t> y = side_ == Side::A ? std::span<const uint8_t>(elem, 32)
                                                : std::span<const uint8_t>(outbound_);
  Digest d = sha256({pw_hash_.span(), id_a_hash_, id_b_hash_, x, y, k.span()});
  Secret<32> key;
  std::memcpy(key.data(), d.data(), 32);
  wipe(d.data(), 32);
  wipe(base.data(), 32);
  return key;
}

}  // namespace quorlin::crypto::spake2
