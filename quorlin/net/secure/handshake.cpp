// The agent's side of the handshake:
//   host → agent: head, SPAKE2 message (side A), ML-KEM-768 encapsulation key
//   agent → host: head, SPAKE2 message (side B), ciphertext, agent confirmation
//   host → agent: host confirmation
// The traffic keys and confirmations come from HKDF over the SPAKE2 key and
// the KEM secret, salted with the hash of everything sent before the
// confirmations.
#include <cstring>

#include "platform/stream_io.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/crypto/mlkem.hpp"
#include "quorlin/crypto/spake2.hpp"
#include "quorlin/net/secure.hpp"
#include "quorlin/timing.hpp"

namespace quorlin::net::secure {

namespace ps = platform::stream;
using crypto::Secret;

namespace {

std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// HKDF-Expand of one label to 32 bytes: HMAC(prk, prefix ‖ label ‖ 0x01).
void expand_label(const crypto::Hmac& prk, std::string_view label, Secret<32>& out) {
  static constexpr uint8_t kOne = 0x01;
  prk.mac({text_bytes(kLabelPrefix), text_bytes(label), {&kOne, 1}}, out.span());
}

}  // namespace

Result<void> read_exact_by(int fd, std::span<uint8_t> buffer, Deadline deadline) {
  using namespace std::chrono;
  size_t done = 0;
  while (done < buffer.size()) {
    const auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return fail(ErrorKind::TimedOut, "handshake timed out");
    if (auto r = ps::set_read_timeout(fd, left); !r) return r;
    auto n = ps::read_some(fd, buffer.subspan(done));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "unexpected end of file");
    done += *n;
  }
  return {};
}

Result<Head> read_head(int fd, Deadline deadline) {
  Head h;
  if (auto r = read_exact_by(fd, h.raw, deadline); !r) return fail(r.error());
  if (!std::equal(kMagic.begin(), kMagic.end(), h.raw.begin())) return fail(bad("not a Quorlin agent"));
  h.version = h.raw[4];
  h.flags = bytes::le32(h.raw, 5);
  return h;
}

std::array<uint8_t, kHead> head(uint32_t flags) {
  std::array<uint8_t, kHead> h{};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  h[4] = kVersion;
  bytes::put_le32(h, 5, flags);
  return h;
}

std::vector<uint8_t> hello(uint32_t flags, std::span<const uint8_t> spake_message,
                           std::span<const uint8_t> ciphertext) {
  const auto h = head(flags);
  std::vector<uint8_t> out(kHead + spake_message.size() + ciphertext.size());
  std::memcpy(out.data(), h.data(), kHead);
  if (!spake_message.empty()) std::memcpy(out.data() + kHead, spake_message.data(), spake_message.size());
  if (!ciphertext.empty())
    std::memcpy(out.data() + kHead + spake_message.size(), ciphertext.data(), ciphertext.size());
  return out;
}

Keys keys(std::span<const uint8_t, 32> spake_key, std::span<const uint8_t, 32> kem_secret,
          std::span<const uint8_t> transcript) {
  Secret<64> ikm;
  std::memcpy(ikm.data(), spake_key.data(), 32);
  std::memcpy(ikm.data() + 32, kem_secret.data(), 32);
  const crypto::Digest salt = crypto::sha256(transcript);
  Secret<32> prk = crypto::hkdf_extract(salt, ikm.span());
  const crypto::Hmac expand = crypto::Hmac::new_(prk.span());
  Keys k;
  expand_label(expand, kLabelHostKey, k.host_to_agent);
  expand_label(expand, kLabelAgentKey, k.agent_to_host);
  expand_label(expand, kLabelHostConfirm, k.host_confirm);
  expand_label(expand, kLabelAgentConfirm, k.agent_confirm);
  return k;
}

namespace {

// Steps after the head; the stream stays owned by the caller.
Result<Channel> run(Socket& stream, std::span<const uint8_t> password, uint32_t agent_flags) {
  const int fd = stream.get();
  const Deadline deadline = std::chrono::steady_clock::now() + timing::constants().handshake;
  auto host_head = read_head(fd, deadline);
  if (!host_head) return fail(host_head.error());

  crypto::spake2::Spake2 spake(crypto::spake2::Side::B, password, text_bytes(kIdHost),
                               text_bytes(kIdAgent));
  const crypto::spake2::Message ours = spake.start();

  if (host_head->version != kVersion) {
    // Tell a host of another version which version this agent speaks.
    const auto h = head(agent_flags);
    std::vector<uint8_t> answer(h.begin(), h.end());
    answer.insert(answer.end(), ours.begin(), ours.end());
    (void)ps::write_all(fd, answer);
    return fail(ErrorKind::Unsupported,
                "host speaks protocol version " + std::to_string(host_head->version));
  }

  std::vector<uint8_t> body(kBody);
  if (auto r = read_exact_by(fd, body, deadline); !r) return fail(r.error());
  auto spake_key = spake.finish(std::span(body).first(kSpakeMessage));
  if (!spake_key) return fail(spake_key.error());
  auto kem = crypto::mlkem::encaps(std::span(body).subspan(kSpakeMessage));
  if (!kem) return fail(kem.error());

  const std::vector<uint8_t> agent_hello = hello(agent_flags, ours, kem->ciphertext);
  crypto::SecretBuf transcript(kHead + kBody + kHello);
  std::memcpy(transcript.data(), host_head->raw.data(), kHead);
  std::memcpy(transcript.data() + kHead, body.data(), kBody);
  std::memcpy(transcript.data() + kHead + kBody, agent_hello.data(), kHello);
  const Keys k = keys(spake_key->span(), kem->shared.span(), transcript.span());
  transcript.clear();

  crypto::SecretBuf msg2(kHello + kConfirm);
  std::memcpy(msg2.data(), agent_hello.data(), kHello);
  std::memcpy(msg2.data() + kHello, k.agent_confirm.data(), kConfirm);
  if (auto w = ps::write_all(fd, msg2.span()); !w) return fail(w.error());
  msg2.clear();

  Secret<32> confirm;
  if (auto r = read_exact_by(fd, confirm.span(), deadline); !r) {
    if (r.error().kind == ErrorKind::UnexpectedEof)
      return fail(ErrorKind::PermissionDenied, "wrong password");
    return fail(r.error());
  }
  if (!crypto::equal_ct(confirm.span(), k.host_confirm.span()))
    return fail(ErrorKind::PermissionDenied, "wrong password");
  return Channel(std::move(stream), k.agent_to_host, k.host_to_agent, host_head->flags);
}

}  // namespace

Result<Channel> server(Socket stream, std::span<const uint8_t> password, uint32_t agent_flags) {
  auto ch = run(stream, password, agent_flags);
  // On failure `stream` still owns the descriptor and closes it here.
  return ch;
}

}  // namespace quorlin::net::secure
