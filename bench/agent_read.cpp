// quorlin-agent-read: reads the whole of an agent's first drive through the
// project's host code and prints how fast, for the agent benchmark.
//
//   quorlin-agent-read HOST PORT PASSWORD-FILE [DEPTH [REQUEST-BYTES]]
//   quorlin-agent-read --cipher
//   quorlin-agent-read --tcp [SIZE-MIB]
//
// It prints one line: bytes, seconds, MB/s and an FNV-1a digest of the
// bytes (so a run can be checked against a plain read of the same image).
// --cipher prints the rate of sealing 1 MiB frames on one core, the bound
// of each side of a connection. --tcp copies SIZE-MIB (default 1024) in
// frames of 1 MiB and the agent's frame overhead over one loopback TCP
// connection, one thread writing and one reading into 64-byte aligned
// buffers as the host code does, with no cipher and no drive: the ceiling
// that one connection of this machine sets on the agent.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/tcp.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/net/agent.hpp"
#include "tests/agent/host.hpp"

namespace {

// The calling thread's CPU time (user and system), in seconds.
double thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int cipher_rate() {
  std::vector<uint8_t> plain(1 << 20, 0x5a), sealed(plain.size() + quorlin::crypto::kAeadTag);
  const std::array<uint8_t, 32> key{};
  const auto t0 = std::chrono::steady_clock::now();
  int n = 0;
  for (; std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1); ++n) {
    std::array<uint8_t, 12> nonce{};
    nonce[0] = static_cast<uint8_t>(n);
    quorlin::crypto::aead_seal(key, nonce, {}, plain, sealed);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f MB/s\n", n * static_cast<double>(plain.size()) / s / 1e6);
  return 0;
}

// The plain loopback copy of --tcp: MB/s and each side's CPU seconds per GB.
int tcp_rate(uint64_t size_mib) {
  using namespace quorlin;
  auto listener = platform::tcp_listen("127.0.0.1", 0);
  const auto at = listener ? platform::local_addr(listener->get()) : std::nullopt;
  if (!at) {
    std::fprintf(stderr, "quorlin-agent-read: cannot listen on loopback\n");
    return 1;
  }
  constexpr size_t kFrame = 4 + 1 + 1'048'576 + crypto::kAeadTag;
  const uint64_t frames = size_mib;
  double writer_cpu = 0;
  bool wrote = false;
  std::thread writer([&] {
    auto fd = platform::tcp_connect("127.0.0.1", at->port);
    if (!fd) return;
    (void)platform::set_nodelay(fd->get());
    bytes::Scratch buf;
    auto frame = buf.take(kFrame);
    std::fill(frame.begin(), frame.end(), uint8_t{0x5a});
    bool ok = true;
    for (uint64_t i = 0; i < frames && ok; ++i) ok = platform::write_all(fd->get(), frame).has_value();
    writer_cpu = thread_cpu();
    wrote = ok;
  });
  std::optional<platform::PeerAddr> peer;
  auto conn = platform::tcp_accept(listener->get(), peer);
  uint64_t got = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (conn) {
    bytes::Scratch bufs[3];
    for (uint64_t i = 0; i < frames; ++i) {
      auto all = bufs[i % 3].take(kFrame + 63);
      auto frame = all.subspan((64 - reinterpret_cast<uintptr_t>(all.data()) % 64) % 64, kFrame);
      for (size_t done = 0; done < frame.size();) {
        auto n = platform::read_some(conn->get(), frame.subspan(done));
        if (!n || *n == 0) break;
        done += *n;
        got += *n;
      }
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double reader_cpu = thread_cpu();
  writer.join();
  if (!wrote || got != frames * kFrame) {
    std::fprintf(stderr, "quorlin-agent-read: the loopback copy failed\n");
    return 1;
  }
  const double gb = static_cast<double>(got) / 1e9;
  std::printf("%.0f MB/s (CPU s per GB: writer %.2f, reader %.2f)\n", gb * 1e3 / s, writer_cpu / gb,
              reader_cpu / gb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--cipher") return cipher_rate();
  if ((argc == 2 || argc == 3) && std::string_view(argv[1]) == "--tcp")
    return tcp_rate(argc == 3 ? std::stoull(argv[2]) : 1024);
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: quorlin-agent-read HOST PORT PASSWORD-FILE [DEPTH [REQUEST-BYTES]]\n");
    return 2;
  }
  const unsigned depth = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 4;
  const uint32_t request = argc > 5 ? static_cast<uint32_t>(std::stoul(argv[5])) : 1'048'576;
  std::ifstream pf(argv[3]);
  std::string password;
  std::getline(pf, password);
  auto h = agent_tests::connect_host(argv[1], static_cast<uint16_t>(std::stoi(argv[2])), password);
  if (!h.channel) {
    std::fprintf(stderr, "quorlin-agent-read: handshake: %s\n", h.error.message.c_str());
    return 1;
  }
  auto list = agent_tests::ask(*h.channel, {1});
  quorlin::net::agent::R r(std::span<const uint8_t>(list).subspan(list.empty() ? 0 : 1));
  if (list.empty() || list[0] != 0 || r.u32().value_or(0) == 0) {
    std::fprintf(stderr, "quorlin-agent-read: no drive\n");
    return 1;
  }
  (void)r.u32();
  (void)r.str();
  const uint64_t size = r.u64().value_or(0);
  uint64_t digest = 1469598103934665603ull;
  const auto t0 = std::chrono::steady_clock::now();
  auto done = agent_tests::read_drive(*h.channel, 0, 0, size, request, depth, [&](std::span<const uint8_t> b) {
    // A digest of the first byte of every 4 KiB keeps the check cheap.
    for (size_t i = 0; i < b.size(); i += 4096) digest = (digest ^ b[i]) * 1099511628211ull;
  });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!done) {
    std::fprintf(stderr, "quorlin-agent-read: %s\n", done.error().message.c_str());
    return 1;
  }
  std::printf("%llu bytes %.3f s %.0f MB/s digest %016llx\n", static_cast<unsigned long long>(size), s,
              static_cast<double>(size) / s / 1e6, static_cast<unsigned long long>(digest));
  return 0;
}
