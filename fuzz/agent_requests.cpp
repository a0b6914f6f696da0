// One connection's requests over hostile input: the input is a series of
// requests, each a u16 length and that many bytes, answered by a connection
// with two in-memory drives and file access beneath a scratch root. Beside
// the root lies a folder that no request may touch: the harness aborts when
// anything appears in it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "quorlin/net/server.hpp"

namespace {

struct Scratch {
  std::string top;
  std::string root;
  std::string outside;
  std::shared_ptr<quorlin::net::server::AgentConfig> config;

  Scratch() {
    std::string t = (std::filesystem::temp_directory_path() / "quorlin-fuzz-agent-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    top = t;
    root = top + "/root";
    outside = top + "/outside";
    std::filesystem::create_directories(root + "/sub");
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, root + "/out");
    std::filesystem::create_directory_symlink("../outside", root + "/sub/up");
    config = std::make_shared<quorlin::net::server::AgentConfig>();
    std::vector<uint8_t> a(4096, 0xA5), b(70000, 0x5A);
    config->device_files = std::vector<quorlin::io::Device>{std::make_shared<quorlin::io::MemIo>(a, "a"),
                                                            std::make_shared<quorlin::io::MemIo>(b, "b", 4096)};
    auto r = quorlin::net::server::open_root(root);
    if (!r) std::abort();
    config->root = (*r)->path;
    config->root_dir = *r;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  bool outside_untouched() const {
    std::error_code ec;
    return std::filesystem::is_empty(outside, ec) && !ec;
  }
};

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  static Scratch scratch;
  quorlin::net::server::Conn conn(scratch.config);
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t n = data[pos] | (data[pos + 1] << 8);
    pos += 2;
    n = std::min(n, size - pos);
    auto answer = conn.handle(std::span<const uint8_t>(data + pos, n));
    if (answer.empty() || answer[0] > 1) std::abort();
    pos += n;
  }
  if (!scratch.outside_untouched()) {
    std::fprintf(stderr, "a request reached outside the root\n");
    std::abort();
  }
  return 0;
}
