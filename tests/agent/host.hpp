// A host for the agent tests: connects, runs the host's side of the
// handshake (tests/interop/host.hpp) and sends requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/tcp.hpp"
#include "quorlin/net/agent.hpp"
#include "quorlin/net/secure.hpp"
#include "tests/interop/host.hpp"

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
  HostResult out;
  auto fd = quorlin::platform::tcp_connect(host, port);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  (void)quorlin::platform::set_read_timeout(fd->get(), std::chrono::milliseconds(60'000));
  quorlin::tests::HostOptions opt;
  opt.agent_flags = &out.agent_flags;
  auto ch = quorlin::tests::host_handshake(secure::Socket(fd->release()), text_bytes(password), opt);
  if (!ch) {
    out.error = ch.error();
    return out;
  }
  out.agent_confirmed = true;
  out.channel.emplace(std::move(*ch));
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
