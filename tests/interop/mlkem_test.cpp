// Our ML-KEM-768 against @noble/post-quantum (node) and, where the installed
// python-cryptography offers it, against that: byte-identical keys and
// ciphertexts from the same seeds, and each side decapsulating the other's
// ciphertexts, including the implicit-rejection secret of a corrupted one.
#include <gtest/gtest.h>

#include "quorlin/crypto/mlkem.hpp"
#include "tests/crypto/hex.hpp"
#include "tests/interop/peers.hpp"

namespace quorlin::crypto::mlkem {
namespace {

using tests::hex;
using tests::unhex;
using tests::interop::run_peer;

struct Seeds {
  std::array<uint8_t, 32> d, z, m;
};

// Reproducible seeds from a case number, plus a few random ones.
std::vector<Seeds> seeds() {
  std::vector<Seeds> out;
  for (uint8_t i = 0; i < 3; ++i) {
    Seeds s;
    s.d = sha256(std::vector<uint8_t>{'d', i});
    s.z = sha256(std::vector<uint8_t>{'z', i});
    s.m = sha256(std::vector<uint8_t>{'m', i});
    out.push_back(s);
  }
  for (int i = 0; i < 2; ++i) {
    Seeds s;
    random_bytes(s.d);
    random_bytes(s.z);
    random_bytes(s.m);
    out.push_back(s);
  }
  return out;
}

std::vector<uint8_t> corrupt(std::vector<uint8_t> ct, size_t at) {
  ct[at % ct.size()] ^= 0x01;
  return ct;
}

// Our results for one set of seeds.
struct Ours {
  KeyPair kp;
  Encapsulation enc;
  std::vector<uint8_t> bad;  // the ciphertext with one bit changed
  std::string bad_secret;
};

Ours ours_for(const Seeds& s, size_t flip_at) {
  Ours o{keygen_internal(s.d, s.z), {}, {}, {}};
  o.enc = encaps_internal(o.kp.ek, s.m);
  o.bad = corrupt(o.enc.ciphertext, flip_at);
  auto r = decaps(o.kp.dk.span(), o.bad);
  EXPECT_TRUE(r.has_value());
  if (r) o.bad_secret = hex(r->span());
  return o;
}

TEST(MlKemInterop, NobleSameSeedsSameBytes) {
  const std::string node = tests::interop::node_peer();
  std::vector<Ours> ours;
  std::vector<std::string> lines;
  for (const Seeds& s : seeds()) {
    ours.push_back(ours_for(s, s.m[0] * 4 + 1));
    const Ours& o = ours.back();
    lines.push_back("keygen " + hex(s.d) + " " + hex(s.z));
    lines.push_back("encaps " + hex(o.kp.ek) + " " + hex(s.m));
    lines.push_back("decaps " + hex(o.enc.ciphertext) + " " + hex(o.kp.dk.span()));
    lines.push_back("decaps " + hex(o.bad) + " " + hex(o.kp.dk.span()));
    lines.push_back("encaps_random " + hex(o.kp.ek));
  }
  const auto all = run_peer(node, lines);
  for (size_t i = 0; i < ours.size(); ++i) {
    const Ours& o = ours[i];
    const auto* a = &all[5 * i];
    ASSERT_EQ(a[0].size(), 2u);
    EXPECT_EQ(a[0][0], hex(o.kp.ek));
    EXPECT_EQ(a[0][1], hex(o.kp.dk.span()));
    ASSERT_EQ(a[1].size(), 2u);
    EXPECT_EQ(a[1][0], hex(o.enc.ciphertext));
    EXPECT_EQ(a[1][1], hex(o.enc.shared.span()));
    EXPECT_EQ(a[2].at(0), hex(o.enc.shared.span()));
    // The implicit-rejection secret: both sides agree, and it is not the real one.
    EXPECT_EQ(a[3].at(0), o.bad_secret);
    EXPECT_NE(a[3].at(0), hex(o.enc.shared.span()));
    // Their fresh ciphertext to our key decapsulates to their secret.
    ASSERT_EQ(a[4].size(), 2u);
    auto theirs = decaps(o.kp.dk.span(), unhex(a[4][0]));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(hex(theirs->span()), a[4][1]);
  }
}

TEST(MlKemInterop, NobleDecapsulatesOurFreshCiphertexts) {
  const std::string node = tests::interop::node_peer();
  const auto k = run_peer(node, {"keygen_random"});
  ASSERT_EQ(k[0].size(), 2u);
  const auto ek = unhex(k[0][0]);
  ASSERT_TRUE(check_encaps_key(ek));
  std::vector<std::string> lines;
  std::vector<std::string> secrets;
  for (int i = 0; i < 3; ++i) {
    auto enc = encaps(ek);
    ASSERT_TRUE(enc.has_value());
    lines.push_back("decaps " + hex(enc->ciphertext) + " " + k[0][1]);
    secrets.push_back(hex(enc->shared.span()));
  }
  const auto a = run_peer(node, lines);
  for (size_t i = 0; i < secrets.size(); ++i) EXPECT_EQ(a[i].at(0), secrets[i]);
}

TEST(MlKemInterop, PythonCryptographyWhereItHasMlKem) {
  const std::string py = tests::interop::mlkem_python();
  if (py.empty()) GTEST_SKIP() << "the installed python-cryptography has no ML-KEM (it came in 47)";
  std::vector<Ours> ours;
  std::vector<std::string> lines;
  for (const Seeds& s : seeds()) {
    ours.push_back(ours_for(s, 1000));
    const Ours& o = ours.back();
    const std::string seed = hex(s.d) + " " + hex(s.z);
    lines.push_back("mlkem_ek " + seed);
    lines.push_back("mlkem_decaps " + seed + " " + hex(o.enc.ciphertext));
    lines.push_back("mlkem_decaps " + seed + " " + hex(o.bad));
    lines.push_back("mlkem_encaps " + hex(o.kp.ek));
  }
  const auto all = run_peer(py, lines);
  for (size_t i = 0; i < ours.size(); ++i) {
    const Ours& o = ours[i];
    const auto* a = &all[4 * i];
    EXPECT_EQ(a[0].at(0), hex(o.kp.ek));
    EXPECT_EQ(a[1].at(0), hex(o.enc.shared.span()));
    EXPECT_EQ(a[2].at(0), o.bad_secret);
    ASSERT_EQ(a[3].size(), 2u);
    auto theirs = decaps(o.kp.dk.span(), unhex(a[3][0]));
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(hex(theirs->span()), a[3][1]);
  }
}

}  // namespace
}  // namespace quorlin::crypto::mlkem
