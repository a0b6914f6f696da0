// One host connection from the accepted socket to its end.
#include <chrono>

#include "quorlin/net/server.hpp"
#include "quorlin/timing.hpp"

#if __has_include("quorlin/net/secure.hpp")
#include "quorlin/net/secure.hpp"
#define QUORLIN_HAVE_SECURE 1
#endif

namespace quorlin::net::server {

namespace {
constexpr std::chrono::milliseconds kWriteTimeout{120'000};
}

Result<void> serve_connection(platform::Fd stream, std::span<const uint8_t> password,
                              std::shared_ptr<const AgentConfig> config) {
  if (auto r = platform::set_nodelay(stream.get()); !r) return r;
  if (auto r = platform::set_write_timeout(stream.get(), kWriteTimeout); !r) return r;
  PENALTY.wait();
#ifdef QUORLIN_HAVE_SECURE
  const uint32_t flags = config->root_dir ? 7u : 6u;
  const int fd = stream.get();
  auto channel = secure::server(std::move(stream), password, flags);
  if (!channel) {
    PENALTY.failed();
    return fail(channel.error());
  }
  if (auto r = platform::set_read_timeout(fd, timing::constants().idle); !r) return r;
  Conn conn(std::move(config));
  for (;;) {
    auto request = channel->recv();
    if (!request) {
      if (request.error().kind == ErrorKind::UnexpectedEof) return {};
      return fail(request.error());
    }
    auto answer = conn.handle(*request);
    if (auto s = channel->send(answer); !s) return fail(s.error());
  }
#else
  (void)password;
  (void)config;
  PENALTY.failed();
  return fail(ErrorKind::Unsupported, "the secure channel is not built");
#endif
}

}  // namespace quorlin::net::server
