// One host connection from the accepted socket to its end.
#include <chrono>

#include "quorlin/net/secure.hpp"
#include "quorlin/net/server.hpp"
#include "quorlin/timing.hpp"

namespace quorlin::net::server {

namespace {
constexpr std::chrono::milliseconds kWriteTimeout{120'000};
}

Result<void> serve_connection(platform::Fd stream, std::span<const uint8_t> password,
                              std::shared_ptr<const AgentConfig> config) {
  if (auto r = platform::set_nodelay(stream.get()); !r) return r;
  if (auto r = platform::set_write_timeout(stream.get(), kWriteTimeout); !r) return r;
  // A host that left while waiting tried no password: its connection ends
  // without a handshake, and without counting as a failed one.
  if (!PENALTY.wait(stream.get())) return {};
  const uint32_t flags = config->root_dir ? 7u : 6u;
  auto channel = secure::server(std::move(stream), password, flags);
  if (!channel) {
    PENALTY.failed();
    return fail(channel.error());
  }
  // An idle host is dropped by the failing receive.
  if (auto r = platform::set_read_timeout(channel->fd(), timing::constants().idle); !r) return r;
  Conn conn(std::move(config));
  for (;;) {
    auto request = channel->recv();
    if (!request) {
      // The host closed the connection, also in the middle of a frame.
      if (request.error().kind == ErrorKind::UnexpectedEof) return {};
      return fail(request.error());
    }
    auto answer = conn.handle(*request);
    if (auto s = channel->send(answer); !s) return fail(s.error());
  }
}

}  // namespace quorlin::net::server
