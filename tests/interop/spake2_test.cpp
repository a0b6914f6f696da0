// Our SPAKE2 against python-spake2 0.8, each side against the other.
#include <gtest/gtest.h>
#include <sodium.h>

#include "quorlin/crypto/spake2.hpp"
#include "tests/crypto/hex.hpp"
#include "tests/interop/peers.hpp"

namespace quorlin::crypto::spake2 {
namespace {

using tests::hex;
using tests::text;
using tests::unhex;
using tests::interop::debian_python;
using tests::interop::run_peer;

constexpr std::string_view kIdA = "quorlin-host";
constexpr std::string_view kIdB = "quorlin-agent";

std::string arg(std::span<const uint8_t> b) { return b.empty() ? "-" : hex(b); }

// 64 bytes of entropy for the library: its random scalar is their big-endian
// value modulo the group order, so 32 zero bytes and the big-endian form of a
// reduced scalar give exactly that scalar.
std::string entropy_for(std::span<const uint8_t, 32> le_scalar) {
  std::vector<uint8_t> e(64);
  for (int i = 0; i < 32; ++i) e[32 + i] = le_scalar[31 - i];
  return hex(e);
}

std::array<uint8_t, 32> random_scalar() {
  std::array<uint8_t, 32> s;
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

std::string peer_line(char side, std::string_view pw, const std::string& entropy,
                      const std::string& inbound = "") {
  std::string l = std::string("spake2 ") + side + " " + arg(text(pw)) + " " + arg(text(kIdA)) + " " +
                  arg(text(kIdB)) + " " + entropy;
  if (!inbound.empty()) l += " " + inbound;
  return l;
}

TEST(Spake2Interop, SameScalarGivesTheLibrarysMessages) {
  if (!tests::interop::require_spake2()) return;
  std::vector<std::string> lines;
  std::vector<std::string> ours;
  for (Side side : {Side::A, Side::B}) {
    for (std::string_view pw : {"", "correct horse battery staple"}) {
      const auto s = random_scalar();
      Spake2 us(side, text(pw), text(kIdA), text(kIdB));
      ours.push_back(hex(us.start_with(s)));
      lines.push_back(peer_line(static_cast<char>(side), pw, entropy_for(s)));
    }
  }
  const auto answers = run_peer(debian_python(), lines);
  for (size_t i = 0; i < ours.size(); ++i) {
    ASSERT_FALSE(answers[i].empty());
    EXPECT_EQ(answers[i][0], ours[i]) << lines[i];
    EXPECT_EQ(answers[i][0].substr(0, 2), i < 2 ? "41" : "42");
  }
}

// One exchange between our side `ours` and the library's other side; returns
// (our key, their key).
std::pair<std::string, std::string> exchange(Side ours, std::string_view our_pw, std::string_view their_pw) {
  const char their_side = ours == Side::A ? 'B' : 'A';
  const std::string entropy = entropy_for(random_scalar());
  // First run: the library's message only.
  const auto first = run_peer(debian_python(), {peer_line(their_side, their_pw, entropy)});
  EXPECT_EQ(first[0].size(), 1u);
  Spake2 us(ours, text(our_pw), text(kIdA), text(kIdB));
  const Message msg = us.start();
  auto key = us.finish(unhex(first[0].at(0)));
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message);
  // Second run: the same entropy gives the same message; now it finishes.
  const auto second = run_peer(debian_python(), {peer_line(their_side, their_pw, entropy, hex(msg))});
  EXPECT_EQ(second[0].size(), 2u);
  EXPECT_EQ(second[0].at(0), first[0].at(0));
  return {key ? hex(key->span()) : "", second[0].size() == 2 ? second[0][1] : ""};
}

TEST(Spake2Interop, OurSideBAgreesWithTheirSideA) {
  if (!tests::interop::require_spake2()) return;
  auto [ours, theirs] = exchange(Side::B, "s3cret pass", "s3cret pass");
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 64u);
  auto [bad_ours, bad_theirs] = exchange(Side::B, "s3cret pass", "s3cret pasS");
  EXPECT_NE(bad_ours, bad_theirs);
}

TEST(Spake2Interop, OurSideAAgreesWithTheirSideB) {
  if (!tests::interop::require_spake2()) return;
  auto [ours, theirs] = exchange(Side::A, "another password", "another password");
  EXPECT_EQ(ours, theirs);
  auto [bad_ours, bad_theirs] = exchange(Side::A, "another password", "");
  EXPECT_NE(bad_ours, bad_theirs);
}

}  // namespace
}  // namespace quorlin::crypto::spake2
