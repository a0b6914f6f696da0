// A forked child decodes and sends its parcel back over a pipe; the parent
// reads it against a deadline and reaps the child, killing it when late.
#include "quorlin-viewer/isolate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace quorlin_viewer {
namespace {

constexpr uint64_t MAX_HEAD = 1 << 20;

bool write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t got = ::write(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The address space in use now, from the kernel's view of this process.
[[maybe_unused]] uint64_t address_space() {
  std::ifstream in("/proc/self/statm");
  uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void child(int fd, const std::function<std::optional<Parcel>()>& work,
                        [[maybe_unused]] const ChildLimits& limits) {
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers reserve vast address ranges, so the limit holds only in
  // ordinary builds.
  if (limits.extra_memory) {
    rlim_t cap = address_space() + limits.extra_memory;
    struct rlimit rl{cap, cap};
    ::setrlimit(RLIMIT_AS, &rl);
  }
#endif
  std::optional<Parcel> out;
  try {
    out = work();
  } catch (...) {
    out.reset();
  }
  if (!out) ::_exit(1);
  uint64_t sizes[2] = {out->head.size(), out->body.size()};
  bool ok = write_all(fd, sizes, sizeof sizes) && write_all(fd, out->head.data(), out->head.size()) &&
            write_all(fd, out->body.data(), out->body.size());
  ::_exit(ok ? 0 : 1);
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, uint8_t* p, uint64_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    ssize_t got = ::read(fd, p, std::min<uint64_t>(n, 1 << 20));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<Parcel> run_isolated(const std::function<std::optional<Parcel>()>& work, const ChildLimits& limits) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], work, limits);
  }
  ::close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
  std::optional<Parcel> out;
  uint64_t sizes[2];
  if (read_exact(fds[0], reinterpret_cast<uint8_t*>(sizes), sizeof sizes, deadline) && sizes[0] <= MAX_HEAD &&
      sizes[1] <= limits.max_body) {
    Parcel p;
    p.head.resize(sizes[0]);
    p.body.resize(sizes[1]);
    if (read_exact(fds[0], p.head.data(), sizes[0], deadline) &&
        read_exact(fds[0], p.body.data(), sizes[1], deadline)) {
      out = std::move(p);
    }
  }
  ::close(fds[0]);
  // A child that sent nothing in time, or too much, is ended here.
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!out) ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace quorlin_viewer
