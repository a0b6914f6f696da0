// A host for tests: side A of the agent handshake and a request helper.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp.hpp"
#include "quorlin/crypto/mlkem.hpp"
#include "quorlin/crypto/spake2.hpp"
#include "quorlin/net/agent.hpp"
#include "quorlin/net/secure.hpp"

namespace agent_tests {

namespace secure = quorlin::net::secure;

struct HostResult {
  std::optional<secure::Channel> channel;
  uint32_t agent_flags = 0;
  bool agent_confirmed = false;  // the agent's confirmation matched ours
  quorlin::Error error;
};

inline std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Connects and runs the three-message handshake with `password`. When the
// agent's confirmation does not match (a wrong password), the host closes
// the connection as a real host does.
inline HostResult connect_host(const std::string& host, uint16_t port, std::string_view password) {
  namespace crypto = quorlin::crypto;
  HostResult out;
  auto fd = quorlin::platform::tcp_connect(host, port);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  (void)quorlin::platform::set_read_timeout(fd->get(), std::chrono::milliseconds(60'000));
  crypto::spake2::Spake2 spake(crypto::spake2::Side::A, text_bytes(password), text_bytes(secure::kIdHost),
                               text_bytes(secure::kIdAgent));
  auto msg = spake.start();
  auto kp = crypto::mlkem::keygen();
  auto head = secure::head(0);
  std::vector<uint8_t> m1(head.begin(), head.end());
  m1.insert(m1.end(), msg.begin(), msg.end());
  m1.insert(m1.end(), kp.ek.begin(), kp.ek.end());
  if (auto w = quorlin::platform::write_all(fd->get(), m1); !w) {
    out.error = w.error();
    return out;
  }
  std::vector<uint8_t> m2(secure::kHello + secure::kConfirm);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (auto r = secure::read_exact_by(fd->get(), m2, deadline); !r) {
    out.error = r.error();
    return out;
  }
  out.agent_flags = m2[5] | (m2[6] << 8) | (m2[7] << 16) | (static_cast<uint32_t>(m2[8]) << 24);
  auto key = spake.finish(std::span(m2).subspan(secure::kHead, secure::kSpakeMessage));
  auto shared = crypto::mlkem::decaps(kp.dk.span(),
                                      std::span(m2).subspan(secure::kHead + secure::kSpakeMessage, secure::kCiphertext));
  if (!key || !shared) {
    out.error = key ? shared.error() : key.error();
    return out;
  }
  std::vector<uint8_t> transcript(m1.begin(), m1.end());
  transcript.insert(transcript.end(), m2.begin(), m2.begin() + secure::kHello);
  auto k = secure::keys(key->span(), shared->span(), transcript);
  out.agent_confirmed = std::memcmp(k.agent_confirm.bytes.data(), m2.data() + secure::kHello, 32) == 0;
  if (!out.agent_confirmed) {
    out.error = quorlin::Error(quorlin::ErrorKind::PermissionDenied, "wrong password");
    return out;  // closing the socket tells the agent
  }
  if (auto w = quorlin::platform::write_all(fd->get(), k.host_confirm.span()); !w) {
    out.error = w.error();
    return out;
  }
  out.channel.emplace(secure::Socket(fd->release()), k.host_to_agent, k.agent_to_host, out.agent_flags);
  return out;
}

// Sends one request and returns the raw answer (empty when the exchange
// failed).
inline std::vector<uint8_t> ask(secure::Channel& ch, const std::vector<uint8_t>& request) {
  if (!ch.send(request)) return {};
  auto a = ch.recv();
  return a ? *a : std::vector<uint8_t>{};
}

}  // namespace agent_tests
