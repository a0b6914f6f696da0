#include "tests/viewer/support.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/fixture.hpp"

namespace viewer_tests {

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double mean_colour_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  size_t n = std::min(a.size(), b.size()) / 4 * 4;
  for (size_t i = 0; i < n; i += 4) {
    for (size_t c = 0; c < 3; ++c) sum += std::abs(int{a[i + c]} - int{b[i + c]});
  }
  return n ? sum / static_cast<double>(n / 4 * 3) : 0;
}

Scratch::Scratch() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("quorlin-viewer-test-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Scratch::file(const std::string& name, std::string_view bytes) const {
  auto p = dir_ / name;
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::string Scratch::sparse(const std::string& name, std::string_view head, uint64_t size) const {
  std::string p = file(name, head);
  std::filesystem::resize_file(p, size);
  return p;
}

std::string binary_bytes(size_t n) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  b.resize(std::max<size_t>(n, 16), '\xff');
  b.resize(n);
  return b;
}

Listener::Listener(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) close_now();
}

Listener::~Listener() { close_now(); }

std::future<std::string> Listener::read_one() {
  return std::async(std::launch::async, [fd = fd_] {
    int c = ::accept(fd, nullptr, nullptr);
    std::string got;
    char buf[256];
    ssize_t n;
    while (c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    if (c >= 0) ::close(c);
    return got;
  });
}

void Listener::close_now() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string viewer_binary() { return quorlin::tests::bin_dir() + "/quorlin-viewer"; }

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {
std::string text_of(const std::string& path) {
  auto bytes = slurp(path);
  return std::string(bytes.begin(), bytes.end());
}
}  // namespace

Outcome run(const std::string& cmd) {
  Scratch tmp;
  std::string o = (tmp.dir() / "out").string(), e = (tmp.dir() / "err").string();
  int st = std::system((cmd + " >" + quote(o) + " 2>" + quote(e)).c_str());
  Outcome r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = text_of(o);
  r.err = text_of(e);
  return r;
}

}  // namespace viewer_tests
