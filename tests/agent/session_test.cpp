// Whole connections in this process: the handshake, requests, and the ways
// a host can end a connection.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include "quorlin/net/server.hpp"
#include "quorlin/timing.hpp"
#include "tests/agent/helpers.hpp"
#include "tests/agent/host.hpp"
#include "tests/agent/process.hpp"

using namespace quorlin;
using namespace quorlin::net;
using agent_tests::connect_host;
using agent_tests::decode;

namespace {

constexpr std::string_view kPassword = "open sesame, please";

std::shared_ptr<server::AgentConfig> one_drive() {
  auto c = std::make_shared<server::AgentConfig>();
  std::vector<uint8_t> data(8192);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  c->device_files = std::vector<io::Device>{std::make_shared<io::MemIo>(data, "mem.img")};
  return c;
}

// Serves one connection on a loopback port while `host` plays the host.
template <class Host>
Result<void> session(Host host, std::shared_ptr<server::AgentConfig> config = one_drive()) {
  auto listener = platform::tcp_listen("127.0.0.1", 0);
  EXPECT_TRUE(listener);
  uint16_t port = platform::local_addr(listener->get())->port;
  auto served = std::async(std::launch::async, [&] {
    std::optional<platform::PeerAddr> peer;
    auto s = platform::tcp_accept(listener->get(), peer);
    if (!s) return Result<void>(fail(s.error()));
    const std::string pw(kPassword);
    return server::serve_connection(std::move(*s), agent_tests::text_bytes(pw), config);
  });
  host(port);
  return served.get();
}

TEST(AgentSession, RequestsThenCleanClose) {
  auto r = session([](uint16_t port) {
    auto h = connect_host("127.0.0.1", port, kPassword);
    ASSERT_TRUE(h.channel) << h.error.message;
    EXPECT_EQ(h.agent_flags, 6u);
    EXPECT_EQ(agent_tests::ask(*h.channel, {0}), std::vector<uint8_t>{0});
    agent::W w;
    w.u8(3).u8(0).u32(0).u64(0x10).u32(4);
    auto a = decode(agent_tests::ask(*h.channel, w.data()));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.fields, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13}));
    // A failed request does not end the connection.
    EXPECT_EQ(decode(agent_tests::ask(*h.channel, {9})).text, "unknown operation 0x9");
    EXPECT_EQ(agent_tests::ask(*h.channel, {0}), std::vector<uint8_t>{0});
  });
  EXPECT_TRUE(r) << r.error().message;
}

// A device whose reads fail wherever they touch one stretch, as a bad
// patch of a disk does; every other byte is its position's pattern.
class BadStretchIo final : public io::BlockIo {
 public:
  BadStretchIo(uint64_t size, uint64_t bad_from, uint64_t bad_to) : size_(size), from_(bad_from), to_(bad_to) {}
  static uint8_t at(uint64_t pos) { return static_cast<uint8_t>((pos * 2654435761u) >> 13); }
  uint64_t size() const override { return size_; }
  uint32_t sector_size() const override { return 512; }
  Result<void> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
    if (offset + buffer.size() > size_) return fail(ErrorKind::UnexpectedEof, "past the end");
    if (offset < to_ && offset + buffer.size() > from_) return fail(ErrorKind::Other, "input/output error");
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = at(offset + i);
    return {};
  }
  std::string name() const override { return "bad.img"; }

 private:
  uint64_t size_, from_, to_;
};

// Many requests of every kind sent before any answer is read: drive reads
// of many sizes (read on the agent's worker threads), reads of an open
// file and other answers made on the connection's thread, and drive reads
// that fail in the middle of the stream. Every answer comes back in
// request order with its own bytes, and the connection goes on after the
// failures.
TEST(AgentSession, ManyRequestsInFlightOfMixedKinds) {
  agent_tests::TempDir dir;
  constexpr uint64_t kMiB = 1 << 20;
  std::string file(3 * kMiB, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + (i >> 11));
  agent_tests::write_file(dir / "f.bin", file);
  auto config = std::make_shared<server::AgentConfig>();
  config->root_dir = *server::open_root(dir.path);
  config->root = config->root_dir->path;
  constexpr uint64_t kBadFrom = 2 * kMiB + 4096, kBadTo = kBadFrom + 512;
  config->device_files =
      std::vector<io::Device>{std::make_shared<BadStretchIo>(4 * kMiB, kBadFrom, kBadTo)};

  auto r = session(
      [&](uint16_t port) {
        auto h = connect_host("127.0.0.1", port, kPassword);
        ASSERT_TRUE(h.channel) << h.error.message;
        agent::W open;
        open.u8(18).str("f.bin").u32(agent::kOpenRead);
        auto opened = decode(agent_tests::ask(*h.channel, open.data()));
        ASSERT_TRUE(opened.ok) << opened.text;
        agent::R fields(opened.fields);
        const uint32_t handle = *fields.u32();

        struct Case {
          uint8_t target;  // 0 a drive, 1 the open file, 255 a ping
          uint64_t offset;
          uint32_t length;
        };
        // What each request should answer: its bytes, or the error's text.
        struct Expected {
          std::vector<uint8_t> bytes;
          std::string error;
        };
        const Case kinds[] = {
            {0, 0, 1 << 20},                     // a whole-sized drive read
            {1, 5, 1 << 20},                     // a file read as large
            {0, kBadFrom - 100, 4096},           // runs into the bad stretch
            {0, 777, 1},                         // one byte
            {255, 0, 0},                         // a ping
            {1, 2 * kMiB + 3, 65537},            // an odd-sized file read
            {0, kBadTo, 1 << 20},                // just past the bad stretch
            {0, 4 * kMiB, 0},                    // empty, at the end
            {0, 4 * kMiB - 10, 11},              // one byte past the end
            {1, 3 * kMiB - 1, 2},                // past the file's end
            {0, 3 * kMiB + 12345, 700'001},      // unaligned
        };
        std::vector<std::vector<uint8_t>> requests;
        std::vector<Expected> expected;
        for (int round = 0; round < 6; ++round)
          for (const Case& c : kinds) {
            agent::W w;
            const uint64_t off = c.offset + (c.target == 255 ? 0 : round % 2);
            Expected e;
            if (c.target == 255) {
              w.u8(0);
            } else {
              w.u8(3).u8(c.target).u32(c.target == 0 ? 0 : handle).u64(off).u32(c.length);
              if (c.target == 0) {
                if (off + c.length > 4 * kMiB) {
                  e.error = "read past end of drive";
                } else if (off < kBadTo && off + c.length > kBadFrom) {
                  e.error = "input/output error";
                } else {
                  for (uint64_t i = off; i < off + c.length; ++i) e.bytes.push_back(BadStretchIo::at(i));
                }
              } else if (off + c.length > file.size()) {
                e.error = "failed to fill whole buffer";
              } else {
                e.bytes.assign(file.begin() + static_cast<ptrdiff_t>(off),
                               file.begin() + static_cast<ptrdiff_t>(off + c.length));
              }
            }
            requests.push_back(w.take());
            expected.push_back(std::move(e));
          }
        for (const auto& q : requests) ASSERT_TRUE(h.channel->send(q));
        for (size_t i = 0; i < expected.size(); ++i) {
          auto got = h.channel->recv();
          ASSERT_TRUE(got) << i << ": " << got.error().message;
          auto a = decode(*got);
          if (!expected[i].error.empty()) {
            EXPECT_FALSE(a.ok) << i;
            EXPECT_EQ(a.text, expected[i].error) << i;
          } else {
            ASSERT_TRUE(a.ok) << i << ": " << a.text;
            EXPECT_TRUE(a.fields == expected[i].bytes) << "answer " << i << " has other bytes";
          }
        }
        EXPECT_EQ(agent_tests::ask(*h.channel, {0}), std::vector<uint8_t>{0});
      },
      config);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(AgentSession, FlagsAnnounceFileAccess) {
  agent_tests::TempDir dir;
  auto config = one_drive();
  config->root_dir = *server::open_root(dir.path);
  config->root = config->root_dir->path;
  auto r = session(
      [](uint16_t port) {
        auto h = connect_host("127.0.0.1", port, kPassword);
        ASSERT_TRUE(h.channel);
        EXPECT_EQ(h.agent_flags, 7u);
      },
      config);
  EXPECT_TRUE(r);
}

TEST(AgentSession, HostLeavingInTheMiddleOfAFrameIsACleanEnd) {
  auto r = session([](uint16_t port) {
    auto h = connect_host("127.0.0.1", port, kPassword);
    ASSERT_TRUE(h.channel);
    const uint8_t partial[] = {40, 0, 0, 0, 1, 2, 3};
    ASSERT_TRUE(platform::write_all(h.channel->fd(), partial));
  });
  EXPECT_TRUE(r) << r.error().message;
}

TEST(AgentSession, GarbageFramesEndTheConnection) {
  auto r = session([](uint16_t port) {
    auto h = connect_host("127.0.0.1", port, kPassword);
    ASSERT_TRUE(h.channel);
    std::vector<uint8_t> junk = {20, 0, 0, 0};
    junk.resize(24, 0x5A);
    ASSERT_TRUE(platform::write_all(h.channel->fd(), junk));
    uint8_t b;
    EXPECT_EQ(platform::read_some(h.channel->fd(), {&b, 1}).value_or(99), 0u);  // the agent hung up
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "frame authentication failed");

  r = session([](uint16_t port) {
    auto h = connect_host("127.0.0.1", port, kPassword);
    ASSERT_TRUE(h.channel);
    const uint8_t too_short[] = {15, 0, 0, 0};
    ASSERT_TRUE(platform::write_all(h.channel->fd(), too_short));
    uint8_t b;
    (void)platform::read_some(h.channel->fd(), {&b, 1});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid frame length");
}

TEST(AgentSession, IdleHostIsDropped) {
  auto c = timing::constants();
  c.idle = std::chrono::milliseconds(300);
  timing::testing_override(c);
  auto start = std::chrono::steady_clock::now();
  auto r = session([](uint16_t port) {
    auto h = connect_host("127.0.0.1", port, kPassword);
    ASSERT_TRUE(h.channel);
    uint8_t b;
    EXPECT_EQ(platform::read_some(h.channel->fd(), {&b, 1}).value_or(99), 0u);
  });
  timing::testing_override(timing::Constants{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Runs the host's side of the handshake from a chosen loopback address.
Result<secure::Channel> handshake_from(const char* ip, uint16_t port, std::string_view password,
                                       tests::HostOptions opt = {}) {
  auto fd = agent_tests::connect_from(ip, port);
  if (!fd.valid()) return fail(ErrorKind::Other, "cannot connect");
  (void)platform::set_read_timeout(fd.get(), std::chrono::milliseconds(20'000));
  return tests::host_handshake(secure::Socket(fd.release()), agent_tests::text_bytes(password), opt);
}

// Only a host that was told the agent's confirmation tried a password: a
// wrong one, and a stall after the confirmation, count towards the
// penalty of the host's address; garbage and a stall before it do not,
// and a time-out says so.
TEST(AgentSession, OnlyGuessedPasswordsCountTowardsThePenalty) {
  const std::string guesser = "127.0.0.5";
  const uint32_t before = server::PENALTY.failures(guesser);
  auto c = timing::constants();
  c.handshake = std::chrono::milliseconds(400);
  timing::testing_override(c);

  auto r = session([](uint16_t port) { EXPECT_FALSE(handshake_from("127.0.0.5", port, "not the password")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::PermissionDenied, "wrong password"));
  EXPECT_EQ(server::PENALTY.failures(guesser), before + 1);

  r = session([](uint16_t port) {
    auto fd = agent_tests::connect_from("127.0.0.5", port);
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(platform::write_all(fd.get(), agent_tests::text_bytes("GET / HTTP/1.1\r\n\r\n")));
    uint8_t b;
    (void)platform::read_some(fd.get(), {&b, 1});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a Quorlin agent");

  // The nine-byte head, then nothing.
  for (size_t sent : {size_t{0}, secure::kHead}) {
    r = session([&](uint16_t port) {
      auto fd = agent_tests::connect_from("127.0.0.5", port);
      ASSERT_TRUE(fd.valid());
      const auto head = secure::head(0);
      ASSERT_TRUE(platform::write_all(fd.get(), std::span(head).first(sent)));
      EXPECT_TRUE(agent_tests::closed_at_once(fd.get(), std::chrono::milliseconds(10'000)));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::TimedOut, "handshake timed out")) << sent;
  }
  EXPECT_EQ(server::PENALTY.failures(guesser), before + 1);

  // A host that has the agent's confirmation and stalls has had its guess.
  r = session([](uint16_t port) {
    tests::HostOptions opt;
    opt.send_confirm = false;
    opt.stall_after_hello = true;
    EXPECT_FALSE(handshake_from("127.0.0.5", port, "not the password", opt));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "handshake timed out");
  EXPECT_EQ(server::PENALTY.failures(guesser), before + 2);
  timing::testing_override(timing::Constants{});

  // The guesser's next connection waits out 500 ms before its handshake;
  // another address waits nothing.
  auto start = std::chrono::steady_clock::now();
  r = session([](uint16_t port) { EXPECT_TRUE(handshake_from("127.0.0.5", port, kPassword)); });
  EXPECT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  start = std::chrono::steady_clock::now();
  r = session([](uint16_t port) { EXPECT_TRUE(handshake_from("127.0.0.6", port, kPassword)); });
  EXPECT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(server::PENALTY.failures(guesser), before + 2);
  EXPECT_EQ(server::PENALTY.failures("127.0.0.6"), 0u);
}

}  // namespace

namespace {

// The bytes of answer `i` in the opener test: its own length and pattern.
std::vector<uint8_t> nth_answer(size_t i) {
  static constexpr size_t kSizes[] = {1'048'577, 10, 300'000, 1, 65'537, 0, 700'001};
  std::vector<uint8_t> b(kSizes[i % std::size(kSizes)]);
  for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<uint8_t>(i * 31 + j * 7 + (j >> 12));
  return b;
}

}  // namespace

// The host code's openers finish large and small frames in whatever order
// their threads get to them; answers must still come back in the order they
// arrived, each the bytes that were sealed, and a forged frame only as a
// failure in its own place, with the answers after it intact. The first
// half takes each answer before the next frame is read, so the taker is
// already waiting when its frame opens; the second keeps every slot busy.
TEST(AgentHostCode, OpenersGiveAnswersBackInArrivalOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  crypto::Secret<32> to_host, to_agent;
  to_host.bytes.fill(0x11);
  to_agent.bytes.fill(0x22);
  secure::Socket agent_end(fds[0]), host_end(fds[1]);
  secure::Channel agent(std::move(agent_end), to_host, to_agent, 0);
  secure::Channel host(std::move(host_end), to_agent, to_host, 0);
  constexpr size_t kAnswers = 120;
  auto forged = [](size_t i) { return i % 60 == 23; };
  auto sent = std::async(std::launch::async, [&]() -> Result<void> {
    bytes::Scratch buf;
    for (size_t i = 0; i < kAnswers; ++i) {
      if (!forged(i)) {
        if (auto s = agent.send(nth_answer(i)); !s) return s;
        continue;
      }
      // A frame under its own counter with one ciphertext byte changed.
      auto counter = agent.next_send();
      if (!counter) return fail(counter.error());
      auto frame = agent.seal(*counter, nth_answer(i), buf);
      if (!frame) return fail(frame.error());
      std::vector<uint8_t> bad(frame->begin(), frame->end());
      bad[4 + bad.size() / 2] ^= 0x40;
      if (auto w = agent.write(bad); !w) return w;
    }
    return {};
  });
  agent_tests::FrameOpener opener(host);
  size_t read = 0;
  for (size_t taken = 0; taken < kAnswers; ++taken) {
    const size_t slots = taken < kAnswers / 2 ? 1 : agent_tests::FrameOpener::kSlots;
    while (read < kAnswers && opener.outstanding() < slots) {
      auto f = host.read_frame(opener.buffer(read));
      ASSERT_TRUE(f) << read << ": " << f.error().message;
      opener.hand(*f);
      ++read;
    }
    auto a = opener.take();
    if (forged(taken)) {
      ASSERT_FALSE(a) << "the forged frame opened";
      EXPECT_EQ(a.error().message, "frame authentication failed");
      continue;
    }
    ASSERT_TRUE(a) << taken << ": " << a.error().message;
    const auto want = nth_answer(taken);
    ASSERT_EQ(a->size(), want.size()) << taken;
    EXPECT_TRUE(std::equal(a->begin(), a->end(), want.begin())) << taken;
  }
  EXPECT_TRUE(sent.get());
}
