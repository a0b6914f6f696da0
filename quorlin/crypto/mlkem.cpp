// ML-KEM-768 following FIPS 203: polynomials over Z_q[X]/(X^256 + 1) with
// q = 3329, k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
#include "quorlin/crypto/mlkem.hpp"

#include <openssl/evp.h>

#include <cstring>

namespace quorlin::crypto::mlkem {

namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr size_t kPolyBytes = 384;
constexpr size_t kPkeSecret = kPolyBytes * kK;  // 1152

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Mat = std::array<Vec, kK>;

// Wipes a polynomial vector that carries a secret when it goes.
struct SecretVec {
  Vec v{};
  ~SecretVec() { wipe(v.data(), sizeof(v)); }
};

// ---- hashes (SHA3-256, SHA3-512, SHAKE128, SHAKE256) ----

void digest(const EVP_MD* md, std::initializer_list<std::span<const uint8_t>> in,
            std::span<uint8_t> out, bool xof) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex(c, md, nullptr) == 1;
  for (auto p : in) ok = ok && (p.empty() || EVP_DigestUpdate(c, p.data(), p.size()) == 1);
  unsigned len = 0;
  ok = ok && (xof ? EVP_DigestFinalXOF(c, out.data(), out.size()) == 1
                  : EVP_DigestFinal_ex(c, out.data(), &len) == 1 && len == out.size());
  EVP_MD_CTX_free(c);
  if (!ok) panic("SHA-3 digest failed");
}

std::array<uint8_t, 32> H(std::span<const uint8_t> in) {
  std::array<uint8_t, 32> o;
  digest(EVP_sha3_256(), {in}, o, false);
  return o;
}

// G(in) = SHA3-512, split into two 32-byte halves.
void G(std::initializer_list<std::span<const uint8_t>> in, Secret<32>& a, Secret<32>& b) {
  Secret<64> o;
  digest(EVP_sha3_512(), in, o.span(), false);
  std::memcpy(a.data(), o.data(), 32);
  std::memcpy(b.data(), o.data() + 32, 32);
}

void shake256(std::initializer_list<std::span<const uint8_t>> in, std::span<uint8_t> out) {
  digest(EVP_shake256(), in, out, true);
}

// ---- arithmetic mod q ----

uint16_t add(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + b) % kQ); }
uint16_t sub(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + kQ - b) % kQ); }
uint16_t mul(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a * b % kQ); }

uint32_t pow_mod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}

uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Tables {
  std::array<uint16_t, 128> zetas;   // 17^BitRev7(i)
  std::array<uint16_t, 128> gammas;  // 17^(2·BitRev7(i)+1)
  Tables() {
    for (uint32_t i = 0; i < 128; ++i) {
      zetas[i] = static_cast<uint16_t>(pow_mod(17, bitrev7(i)));
      gammas[i] = static_cast<uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
    }
  }
};
const Tables kTables;

void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

void ntt_inv(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// acc += f ∘ g in the NTT domain.
void mul_acc(Poly& acc, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), kTables.gammas[i]));
    const uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
    acc[2 * i] = add(acc[2 * i], c0);
    acc[2 * i + 1] = add(acc[2 * i + 1], c1);
  }
}

// ---- sampling ----

// SampleNTT(rho ‖ j ‖ i) by rejection from SHAKE128. A longer output of the
// XOF has the shorter one as prefix, so a run that runs short is redone with
// more bytes.
Poly sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  const uint8_t idx[2] = {j, i};
  for (size_t len = 168 * 5;; len *= 2) {
    std::vector<uint8_t> b(len);
    digest(EVP_shake128(), {rho, idx}, b, true);
    Poly a{};
    int n = 0;
    for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      const uint32_t d1 = b[p] | ((b[p + 1] & 0x0F) << 8);
      const uint32_t d2 = (b[p + 1] >> 4) | (b[p + 2] << 4);
      if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
      if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
    }
    if (n == kN) return a;
  }
}

// SamplePolyCBD_2 over PRF_2(s, b) = SHAKE256(s ‖ b, 128).
Poly sample_cbd(std::span<const uint8_t, 32> s, uint8_t b) {
  Secret<64 * kEta> buf;
  shake256({s, {&b, 1}}, buf.span());
  Poly f{};
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: two for x, two for y.
    const uint32_t bits = (buf.bytes[i / 2] >> (4 * (i % 2))) & 0x0F;
    const uint32_t x = (bits & 1) + ((bits >> 1) & 1);
    const uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = sub(x, y);
  }
  return f;
}

Mat gen_matrix(std::span<const uint8_t, 32> rho) {
  Mat a;
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) a[i][j] = sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// ---- encodings ----

void encode(const Poly& f, int d, uint8_t* out) {
  std::memset(out, 0, 32 * d);
  size_t bit = 0;
  for (int i = 0; i < kN; ++i)
    for (int b = 0; b < d; ++b, ++bit) out[bit / 8] |= static_cast<uint8_t>(((f[i] >> b) & 1) << (bit % 8));
}

// ByteDecode_d; for d = 12 each value is taken modulo q.
Poly decode(const uint8_t* in, int d) {
  Poly f{};
  size_t bit = 0;
  for (int i = 0; i < kN; ++i) {
    uint32_t v = 0;
    for (int b = 0; b < d; ++b, ++bit) v |= static_cast<uint32_t>((in[bit / 8] >> (bit % 8)) & 1) << b;
    f[i] = static_cast<uint16_t>(d == 12 ? v % kQ : v);
  }
  return f;
}

// Compress_d(x) = round(2^d·x / q) mod 2^d, with round(a/q) = ⌊(2a + q)/2q⌋.
uint16_t compress(uint32_t x, int d) {
  return static_cast<uint16_t>((((x << (d + 1)) + kQ) / (2 * kQ)) & ((1u << d) - 1));
}
uint16_t decompress(uint32_t y, int d) {
  return static_cast<uint16_t>((kQ * y + (1u << (d - 1))) >> d);
}

// ---- K-PKE ----

void pke_keygen(std::span<const uint8_t, 32> d, uint8_t* ek, uint8_t* dk_pke) {
  Secret<32> rho, sigma;
  const uint8_t k = kK;
  G({d, {&k, 1}}, rho, sigma);
  const Mat a = gen_matrix(rho.span());
  SecretVec s, e;
  uint8_t n = 0;
  for (auto& p : s.v) p = sample_cbd(sigma.span(), n++);
  for (auto& p : e.v) p = sample_cbd(sigma.span(), n++);
  for (auto& p : s.v) ntt(p);
  for (auto& p : e.v) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e.v[i];
    for (int j = 0; j < kK; ++j) mul_acc(t, a[i][j], s.v[j]);
    encode(t, 12, ek + kPolyBytes * i);
    encode(s.v[i], 12, dk_pke + kPolyBytes * i);
  }
  std::memcpy(ek + kPkeSecret, rho.data(), 32);
}

void pke_encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                 std::span<const uint8_t, 32> r, uint8_t* c) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = decode(ek.data() + kPolyBytes * i, 12);
  const std::span<const uint8_t, 32> rho(ek.data() + kPkeSecret, 32);
  const Mat a = gen_matrix(rho);
  SecretVec y, e1;
  uint8_t n = 0;
  for (auto& p : y.v) p = sample_cbd(r, n++);
  for (auto& p : e1.v) p = sample_cbd(r, n++);
  Poly e2 = sample_cbd(r, n++);
  for (auto& p : y.v) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mul_acc(u, a[j][i], y.v[j]);
    ntt_inv(u);
    for (int x = 0; x < kN; ++x) u[x] = compress(add(u[x], e1.v[i][x]), kDu);
    encode(u, kDu, c + 32 * kDu * i);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mul_acc(v, t[j], y.v[j]);
  ntt_inv(v);
  for (int x = 0; x < kN; ++x) {
    const uint32_t mu = decompress((m[x / 8] >> (x % 8)) & 1, 1);
    v[x] = compress(add(add(v[x], e2[x]), mu), kDv);
  }
  encode(v, kDv, c + 32 * kDu * kK);
  wipe(e2.data(), sizeof(e2));
  wipe(v.data(), sizeof(v));
}

void pke_decrypt(const uint8_t* dk_pke, std::span<const uint8_t> c, Secret<32>& m) {
  SecretVec s, u;
  for (int i = 0; i < kK; ++i) {
    s.v[i] = decode(dk_pke + kPolyBytes * i, 12);
    u.v[i] = decode(c.data() + 32 * kDu * i, kDu);
    for (auto& x : u.v[i]) x = decompress(x, kDu);
    ntt(u.v[i]);
  }
  Poly su{};
  for (int i = 0; i < kK; ++i) mul_acc(su, s.v[i], u.v[i]);
  ntt_inv(su);
  Poly v = decode(c.data() + 32 * kDu * kK, kDv);
  std::memset(m.data(), 0, 32);
  for (int x = 0; x < kN; ++x) {
    const uint16_t w = sub(decompress(v[x], kDv), su[x]);
    m.bytes[x / 8] |= static_cast<uint8_t>(compress(w, 1) << (x % 8));
  }
  wipe(su.data(), sizeof(su));
}

Error bad_key() { return Error{ErrorKind::InvalidData, "invalid key exchange message"}; }

}  // namespace

KeyPair keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z) {
  KeyPair kp;
  kp.ek.resize(kEncapsKey);
  kp.dk = SecretBuf(kDecapsKey);
  uint8_t* dk = kp.dk.data();
  pke_keygen(d, kp.ek.data(), dk);
  std::memcpy(dk + kPkeSecret, kp.ek.data(), kEncapsKey);
  const auto h = H(kp.ek);
  std::memcpy(dk + kPkeSecret + kEncapsKey, h.data(), 32);
  std::memcpy(dk + kPkeSecret + kEncapsKey + 32, z.data(), 32);
  return kp;
}

KeyPair keygen() {
  Secret<32> d, z;
  random_bytes(d.span());
  random_bytes(z.span());
  return keygen_internal(d.span(), z.span());
}

bool check_encaps_key(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsKey) return false;
  std::array<uint8_t, kPolyBytes> re;
  for (int i = 0; i < kK; ++i) {
    const uint8_t* p = ek.data() + kPolyBytes * i;
    encode(decode(p, 12), 12, re.data());
    if (std::memcmp(re.data(), p, kPolyBytes) != 0) return false;
  }
  return true;
}

Encapsulation encaps_internal(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  if (ek.size() != kEncapsKey) panic("ML-KEM encapsulation key of the wrong size");
  const auto h = H(ek);
  Encapsulation out;
  Secret<32> r;
  G({m, h}, out.shared, r);
  out.ciphertext.resize(kCiphertext);
  pke_encrypt(ek, m, r.span(), out.ciphertext.data());
  return out;
}

Result<Encapsulation> encaps(std::span<const uint8_t> ek) {
  if (!check_encaps_key(ek)) return fail(bad_key());
  Secret<32> m;
  random_bytes(m.span());
  return encaps_internal(ek, m.span());
}

Result<Secret<32>> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (dk.size() != kDecapsKey || c.size() != kCiphertext)
    return fail(ErrorKind::InvalidInput, "ML-KEM key or ciphertext of the wrong size");
  const auto ek = dk.subspan(kPkeSecret, kEncapsKey);
  const auto h = dk.subspan(kPkeSecret + kEncapsKey, 32);
  const auto z = dk.subspan(kPkeSecret + kEncapsKey + 32, 32);
  const auto hek = H(ek);
  if (std::memcmp(hek.data(), h.data(), 32) != 0)
    return fail(ErrorKind::InvalidInput, "ML-KEM decapsulation key fails its hash check");
  Secret<32> m, k, r, rejected;
  pke_decrypt(dk.data(), c, m);
  G({m.span(), h}, k, r);
  shake256({z, c}, rejected.span());
  std::vector<uint8_t> again(kCiphertext);
  pke_encrypt(ek, m.span(), r.span(), again.data());
  // Constant-time choice between the real and the rejection secret.
  const uint8_t mask = static_cast<uint8_t>(equal_ct(again, c) ? 0xFF : 0x00);
  Secret<32> out;
  for (size_t i = 0; i < 32; ++i)
    out.bytes[i] = static_cast<uint8_t>((k.bytes[i] & mask) | (rejected.bytes[i] & ~mask));
  return out;
}

}  // namespace quorlin::crypto::mlkem
