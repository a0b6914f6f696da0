// Running the real agent binary for end-to-end tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"
#include "tests/agent/helpers.hpp"
#include "tests/support/fixture.hpp"

namespace agent_tests {

inline std::string agent_bin() { return quorlin::tests::bin_dir() + "/quorlin-agent"; }

// A port that was free a moment ago. It is taken below the kernel's
// ephemeral range, so that the outgoing connections of tests running beside
// this one cannot take it before the agent binds it; the process id spreads
// parallel test processes over the range.
inline uint16_t free_port() {
  static unsigned next = static_cast<unsigned>(::getpid()) * 7919u;
  for (int tries = 0; tries < 200; ++tries) {
    uint16_t port = static_cast<uint16_t>(20000 + (next++ * 131u) % 12000u);
    if (quorlin::platform::tcp_listen("127.0.0.1", port)) return port;
  }
  auto l = quorlin::platform::tcp_listen("127.0.0.1", 0);
  return l ? quorlin::platform::local_addr(l->get())->port : 0;
}

// The agent as a child process; its standard error goes to a file.
class AgentProcess {
 public:
  AgentProcess(std::vector<std::string> args, std::vector<std::string> env = {}) {
    log_ = dir_ / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> argv;
      std::string bin = agent_bin();
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  ~AgentProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the log holds `text`; false after the time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the log holds `text` at least `n` times.
  bool wait_count(const std::string& text, size_t n,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::string l = log();
      size_t count = 0;
      for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string log() const { return read_whole(log_); }
  // Sends a signal and returns the exit status (-1 when not a normal exit).
  int stop(int sig = SIGTERM) {
    ::kill(pid_, sig);
    return wait_exit();
  }
  int wait_exit() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A TCP connection from a chosen loopback address.
inline quorlin::platform::Fd connect_from(const char* local_ip, uint16_t port) {
  quorlin::platform::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, local_ip, &local.sin_addr);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  return s;
}

// True when the agent closed the connection within `limit` without sending
// anything; false when it stays open.
inline bool closed_at_once(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
  (void)quorlin::platform::set_read_timeout(fd, limit);
  uint8_t b;
  auto r = quorlin::platform::read_some(fd, {&b, 1});
  // A reset (the agent closed with our bytes unread) is a close too.
  if (!r) return r.error().kind != quorlin::ErrorKind::TimedOut;
  return *r == 0;
}

}  // namespace agent_tests
