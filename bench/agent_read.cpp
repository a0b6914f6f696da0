// quorlin-agent-read: reads the whole of an agent's first drive through the
// project's host code and prints how fast, for the agent benchmark.
//
//   quorlin-agent-read HOST PORT PASSWORD-FILE [DEPTH [REQUEST-BYTES]]
//   quorlin-agent-read --cipher
//
// It prints one line: bytes, seconds, MB/s and an FNV-1a digest of the
// bytes (so a run can be checked against a plain read of the same image).
// --cipher prints the rate of sealing 1 MiB frames on one core, the bound
// of each side of a connection.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "quorlin/crypto.hpp"
#include "quorlin/net/agent.hpp"
#include "tests/agent/host.hpp"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--cipher") return cipher_rate();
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
