// ML-KEM-768 and SPAKE2 on their own: round trips, the input checks and the
// rejections. Agreement with independent implementations is in
// tests/interop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "quorlin/crypto/mlkem.hpp"
#include "quorlin/crypto/spake2.hpp"
#include "tests/crypto/hex.hpp"

namespace quorlin::crypto {
namespace {

using tests::hex;
using tests::text;

TEST(MlKem, SizesAndRoundTrip) {
  const auto kp = mlkem::keygen();
  EXPECT_EQ(kp.ek.size(), mlkem::kEncapsKey);
  EXPECT_EQ(kp.dk.size(), mlkem::kDecapsKey);
  EXPECT_TRUE(mlkem::check_encaps_key(kp.ek));
  auto enc = mlkem::encaps(kp.ek);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext.size(), mlkem::kCiphertext);
  auto ss = mlkem::decaps(kp.dk.span(), enc->ciphertext);
  ASSERT_TRUE(ss);
  EXPECT_EQ(hex(ss->span()), hex(enc->shared.span()));
  // Fresh randomness each time.
  auto enc2 = mlkem::encaps(kp.ek);
  ASSERT_TRUE(enc2);
  EXPECT_NE(enc2->ciphertext, enc->ciphertext);
}

TEST(MlKem, DeterministicFromSeeds) {
  std::array<uint8_t, 32> d{}, z{}, m{};
  d[0] = 1;
  z[0] = 2;
  m[0] = 3;
  const auto a = mlkem::keygen_internal(d, z);
  const auto b = mlkem::keygen_internal(d, z);
  EXPECT_EQ(a.ek, b.ek);
  EXPECT_EQ(hex(a.dk.span()), hex(b.dk.span()));
  // The decapsulation key ends with ek, H(ek) and z.
  EXPECT_TRUE(std::equal(a.ek.begin(), a.ek.end(), a.dk.data() + 1152));
  EXPECT_TRUE(std::equal(z.begin(), z.end(), a.dk.data() + 2400 - 32));
  EXPECT_EQ(mlkem::encaps_internal(a.ek, m).ciphertext, mlkem::encaps_internal(a.ek, m).ciphertext);
}

TEST(MlKem, EncapsulationKeyCheck) {
  const auto ek = mlkem::keygen().ek;
  // Coefficients above q in the first, and in the last, polynomial.
  for (size_t at : {size_t{0}, size_t{1152 - 3}}) {
    auto bad = ek;
    bad[at] = 0xFF;
    bad[at + 1] |= 0x0F;
    EXPECT_FALSE(mlkem::check_encaps_key(bad)) << at;
    auto r = mlkem::encaps(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, "invalid key exchange message"));
  }
  // The seed bytes after the polynomials are not checked.
  auto seed_changed = ek;
  seed_changed.back() ^= 0xFF;
  EXPECT_TRUE(mlkem::check_encaps_key(seed_changed));
  EXPECT_FALSE(mlkem::check_encaps_key(std::span(ek).first(1183)));
}

// SHAKE256(z ‖ c, 32), the secret a rejected ciphertext must give.
std::string rejection_secret(std::span<const uint8_t> z, std::span<const uint8_t> c) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<uint8_t, 32> out{};
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, z.data(), z.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return hex(out);
}

TEST(MlKem, ImplicitRejection) {
  const auto kp = mlkem::keygen();
  auto enc = mlkem::encaps(kp.ek);
  ASSERT_TRUE(enc);
  for (size_t at : {size_t{0}, size_t{500}, size_t{1087}}) {
    auto bad = enc->ciphertext;
    bad[at] ^= 0x04;
    auto ss = mlkem::decaps(kp.dk.span(), bad);
    ASSERT_TRUE(ss);
    EXPECT_NE(hex(ss->span()), hex(enc->shared.span()));
    EXPECT_EQ(hex(ss->span()), rejection_secret(kp.dk.span().last(32), bad)) << at;
  }
}

TEST(MlKem, DecapsulationInputChecks) {
  const auto kp = mlkem::keygen();
  auto enc = mlkem::encaps(kp.ek);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(mlkem::decaps(kp.dk.span(), std::span(enc->ciphertext).first(1087)));
  EXPECT_FALSE(mlkem::decaps(kp.dk.span().first(2399), enc->ciphertext));
  std::vector<uint8_t> dk(kp.dk.span().begin(), kp.dk.span().end());
  dk[1152 + 1184] ^= 1;  // H(ek) no longer matches
  EXPECT_FALSE(mlkem::decaps(dk, enc->ciphertext));
}

using spake2::Side;
using spake2::Spake2;

constexpr std::string_view kIdA = "quorlin-host";
constexpr std::string_view kIdB = "quorlin-agent";

TEST(Spake2, BothSidesAgreeOnlyWithTheSamePassword) {
  Spake2 a(Side::A, text("pw"), text(kIdA), text(kIdB));
  Spake2 b(Side::B, text("pw"), text(kIdA), text(kIdB));
  const auto ma = a.start(), mb = b.start();
  EXPECT_EQ(ma[0], 'A');
  EXPECT_EQ(mb[0], 'B');
  auto ka = a.finish(mb), kb = b.finish(ma);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(ka->span()), hex(kb->span()));

  Spake2 c(Side::A, text("pW"), text(kIdA), text(kIdB));
  Spake2 d(Side::B, text("pw"), text(kIdA), text(kIdB));
  const auto mc = c.start(), md = d.start();
  EXPECT_NE(hex(c.finish(md)->span()), hex(d.finish(mc)->span()));

  // Identities are part of the key.
  Spake2 e(Side::A, text("pw"), text("other"), text(kIdB));
  Spake2 f(Side::B, text("pw"), text(kIdA), text(kIdB));
  const auto me = e.start(), mf = f.start();
  EXPECT_NE(hex(e.finish(mf)->span()), hex(f.finish(me)->span()));
}

TEST(Spake2, RejectedMessages) {
  Spake2 peer(Side::A, text("pw"), text(kIdA), text(kIdB));
  const auto good = peer.start();
  // y = 0 encodes a point of order 4; y = 1 the identity.
  std::array<uint8_t, 32> order4{};
  std::array<uint8_t, 32> ident{};
  ident[0] = 1;
  std::array<uint8_t, 32> torsion_mixed{};
  {
    // good element + the order-2 point (0, -1): outside the prime-order group.
    std::array<uint8_t, 32> minus_one{};
    minus_one[0] = 0xEC;
    std::fill(minus_one.begin() + 1, minus_one.end() - 1, 0xFF);
    minus_one[31] = 0x7F;
    ASSERT_EQ(crypto_core_ed25519_add(torsion_mixed.data(), good.data() + 1, minus_one.data()), 0);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
  };
  auto with = [&](uint8_t side, std::span<const uint8_t> elem) {
    std::vector<uint8_t> m{side};
    m.insert(m.end(), elem.begin(), elem.end());
    return m;
  };
  const Case kCases[] = {
      {"same side", with('B', std::span(good).subspan(1))},
      {"unknown side", with('S', std::span(good).subspan(1))},
      {"short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"identity", with('A', ident)},
      {"small order", with('A', order4)},
      {"not in the prime-order group", with('A', torsion_mixed)},
  };
  for (const auto& c : kCases) {
    Spake2 b(Side::B, text("pw"), text(kIdA), text(kIdB));
    (void)b.start();
    auto r = b.finish(c.msg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), Error(ErrorKind::InvalidData, "invalid key exchange message")) << c.what;
  }
  // Our own message reflected back.
  Spake2 b(Side::B, text("pw"), text(kIdA), text(kIdB));
  auto mine = b.start();
  mine[0] = 'A';
  EXPECT_FALSE(b.finish(mine));
}

}  // namespace
}  // namespace quorlin::crypto

namespace quorlin::crypto {
namespace {

TEST(Spake2, PasswordScalarOfTheLibrary) {
  // python-spake2's Ed25519Group.password_to_scalar(b"password"), big-endian.
  const auto s = spake2::password_scalar(tests::text("password"));
  std::string be;
  for (int i = 31; i >= 0; --i) be += tests::hex(std::span(s.data() + i, 1));
  EXPECT_EQ(be, "07c5971b161ba15a0893c1aa1b7a97329fdffacd8a5c093bf0a42b30674e1b47");
}

}  // namespace
}  // namespace quorlin::crypto
