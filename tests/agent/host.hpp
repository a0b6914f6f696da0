// A host for the agent tests: connects, runs the host's side of the
// handshake (tests/interop/host.hpp) and sends requests.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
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

// Reads `length` bytes of drive `index` from `offset` in requests of at most
// `request` bytes, with `depth` requests in flight so that the agent reads
// and encrypts the next block while this side decrypts the last. Each
// answer's data goes to `sink` in order. The error of the first request
// that fails, or of the channel.
inline quorlin::Result<void> read_drive(secure::Channel& ch, uint32_t index, uint64_t offset, uint64_t length,
                                       uint32_t request, unsigned depth,
                                       const std::function<void(std::span<const uint8_t>)>& sink) {
  using quorlin::ErrorKind;
  uint64_t next = offset;
  const uint64_t end = offset + length;
  std::deque<uint32_t> pending;
  auto send_next = [&]() -> quorlin::Result<void> {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(request, end - next));
    quorlin::net::agent::W w;
    w.u8(3).u8(0).u32(index).u64(next).u32(n);
    next += n;
    pending.push_back(n);
    return ch.send(w.data());
  };
  while (next < end && pending.size() < std::max(depth, 1u))
    if (auto s = send_next(); !s) return s;
  while (!pending.empty()) {
    auto a = ch.recv_view();
    if (!a) return quorlin::fail(a.error());
    const uint32_t want = pending.front();
    pending.pop_front();
    if (a->empty() || (*a)[0] != 0 || a->size() != 1 + size_t{want})
      return quorlin::fail(ErrorKind::InvalidData, "the agent refused a read");
    sink(a->subspan(1));
    if (next < end)
      if (auto s = send_next(); !s) return s;
  }
  return {};
}

}  // namespace agent_tests
