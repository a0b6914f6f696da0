// Stream socket reads and writes with the Linux socket calls.
#include "platform/stream_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace quorlin::platform::stream {

Result<size_t> read_some(int fd, std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<void> write_all(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> set_read_timeout(int fd, std::chrono::microseconds t) {
  using namespace std::chrono;
  if (t.count() > 0 && t < milliseconds(1)) t = milliseconds(1);
  if (t.count() < 0) t = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration_cast<seconds>(t).count());
  tv.tv_usec = static_cast<suseconds_t>((t - duration_cast<seconds>(t)).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(last_os_error());
  return {};
}

void shutdown_both(int fd) { (void)::shutdown(fd, SHUT_RDWR); }

void close_fd(int fd) {
  if (fd >= 0) (void)::close(fd);
}

}  // namespace quorlin::platform::stream
