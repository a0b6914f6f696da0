// The whole handshake and frames against a host written in Python from the
// protocol description alone (python-spake2, python-cryptography and the node
// ML-KEM), over TCP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>

#include "quorlin/net/secure.hpp"
#include "tests/crypto/hex.hpp"
#include "tests/interop/peers.hpp"

namespace quorlin::net::secure {
namespace {

using tests::hex;
using tests::text;
using tests::interop::node_peer;
using tests::interop::src_dir;
using tests::interop::work_dir;

struct Listener {
  Socket sock;
  uint16_t port = 0;
  Listener() {
    sock = Socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(sock.get(), 4), 0);
    EXPECT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  // The host's connection, or an invalid socket when none came within 60 s
  // (the host failed to start).
  Socket accept_one() {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return Socket();
    return Socket(::accept(sock.get(), nullptr, nullptr));
  }
};

// Starts the Python host; its standard output is the future's value.
std::future<std::string> start_host(uint16_t port, std::string_view password, const char* mode) {
  const std::string mjs = work_dir() + "/node/mlkem_peer.mjs";
  const std::string cmd = "/usr/bin/python3 '" + src_dir() + "/host.py' " + std::to_string(port) + " " +
                          (password.empty() ? std::string("''") : hex(text(password))) + " " + mode +
                          " '" + mjs + "' 2>&1";
  return std::async(std::launch::async, [cmd] { return tests::run_command(cmd); });
}

const std::string kPassword = "a long and proper agent password";

TEST(HandshakeInterop, PythonHostCompletesTheHandshakeAndExchangesFrames) {
  (void)node_peer();
  Listener l;
  auto host = start_host(l.port, kPassword, "echo");
  auto ch = server(l.accept_one(), text(kPassword), 7);
  ASSERT_TRUE(ch) << ch.error().message << "\n" << host.get();
  EXPECT_EQ(ch->host_flags(), 0x1234u);
  for (;;) {
    auto req = ch->recv();
    if (!req) {
      EXPECT_EQ(req.error().kind, ErrorKind::UnexpectedEof) << req.error().message;
      break;
    }
    std::vector<uint8_t> answer(req->rbegin(), req->rend());
    ASSERT_TRUE(ch->send(answer));
  }
  EXPECT_EQ(host.get(), "ok flags=7 frames=4/4\n");
}

TEST(HandshakeInterop, PythonHostWithAnotherPasswordIsRefused) {
  (void)node_peer();
  Listener l;
  auto host = start_host(l.port, "not the agent password", "wrong");
  auto ch = server(l.accept_one(), text(kPassword), 6);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), Error(ErrorKind::PermissionDenied, "wrong password"));
  EXPECT_EQ(host.get(), "rejected\n");
}

TEST(HandshakeInterop, PythonHostWithAWrongConfirmationIsRefused) {
  (void)node_peer();
  Listener l;
  auto host = start_host(l.port, kPassword, "badconfirm");
  auto ch = server(l.accept_one(), text(kPassword), 6);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), Error(ErrorKind::PermissionDenied, "wrong password"));
  EXPECT_EQ(host.get(), "sent\n");
}

TEST(HandshakeInterop, VersionOnePythonHostLearnsTheVersion) {
  Listener l;
  auto host = start_host(l.port, kPassword, "v1");
  auto ch = server(l.accept_one(), text(kPassword), 6);
  ASSERT_FALSE(ch);
  EXPECT_EQ(ch.error(), Error(ErrorKind::Unsupported, "host speaks protocol version 1"));
  const std::string got = host.get();
  ASSERT_EQ(got.size(), 42u * 2 + 1) << got;
  EXPECT_EQ(got.substr(0, 20), "51524c4e020600000042");
}

}  // namespace
}  // namespace quorlin::net::secure
