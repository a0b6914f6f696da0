// quorlin-agent-client: a small host for trying an agent by hand and for the
// demo. It performs the handshake, lists the drives and reads the first
// sector of the first one.
//
//   quorlin-agent-client HOST PORT PASSWORD-FILE [SECTOR]
//
// SECTOR (default 0) picks another sector of the first drive to show.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "quorlin/net/agent.hpp"
#include "tests/agent/host.hpp"

using namespace quorlin::net;

namespace {

int fail_with(const std::string& what) {
  std::cerr << "quorlin-agent-client: " << what << "\n";
  return 1;
}

void hex_dump(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size(); i += 16) {
    std::printf("  %08zx ", i);
    std::string text;
    for (size_t j = i; j < i + 16 && j < b.size(); ++j) {
      std::printf(" %02x", b[j]);
      text += b[j] >= 0x20 && b[j] < 0x7f ? static_cast<char>(b[j]) : '.';
    }
    std::printf("  %s\n", text.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return fail_with("usage: quorlin-agent-client HOST PORT PASSWORD-FILE [SECTOR]");
  const uint64_t sector_no = argc == 5 ? std::stoull(argv[4]) : 0;
  std::ifstream pf(argv[3]);
  std::string password;
  std::getline(pf, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  auto h = agent_tests::connect_host(argv[1], static_cast<uint16_t>(std::stoi(argv[2])), password);
  if (!h.channel) return fail_with("handshake: " + h.error.message);
  std::printf("handshake done, agent flags %u (file access %s)\n", h.agent_flags, h.agent_flags & 1 ? "on" : "off");

  auto list = agent_tests::ask(*h.channel, {1});
  if (list.empty() || list[0] != 0) return fail_with("list drives failed");
  agent::R r(std::span<const uint8_t>(list).subspan(1));
  uint32_t n = r.u32().value_or(0);
  std::printf("%u drive(s)\n", n);
  uint32_t sector = 512;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t index = r.u32().value_or(0);
    std::string name = r.str().value_or("");
    uint64_t size = r.u64().value_or(0);
    uint32_t ss = r.u32().value_or(0);
    std::string desc = r.str().value_or("");
    if (i == 0) sector = ss;
    std::printf("  [%u] %s, %llu bytes, sector %u, %s\n", index, name.c_str(), static_cast<unsigned long long>(size),
                ss, desc.c_str());
    uint8_t groups = r.u8().value_or(0);
    for (uint8_t g = 0; g < groups; ++g) {
      std::printf("      %s\n", r.str().value_or("").c_str());
      uint8_t rows = r.u8().value_or(0);
      for (uint8_t k = 0; k < rows; ++k) {
        std::string label = r.str().value_or("");
        std::string value = r.str().value_or("");
        std::printf("        %s: %s\n", label.c_str(), value.c_str());
      }
    }
  }
  if (n == 0) return 0;
  agent::W w;
  w.u8(3).u8(0).u32(0).u64(sector_no * sector).u32(sector);
  auto data = agent_tests::ask(*h.channel, w.data());
  if (data.empty() || data[0] != 0) return fail_with("read of the sector failed");
  std::printf("sector %llu of drive 0 (%u bytes):\n", static_cast<unsigned long long>(sector_no), sector);
  hex_dump(std::span<const uint8_t>(data).subspan(1));
  return 0;
}
