// Sending Mark and Recover requests to the host.
#include "quorlin-viewer/host.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer {
namespace {

// Delivers an action line, "{word} {path}" and a line feed, to the host. `send_action` builds it
// with `action_line`, tries one connection to the Unix socket, and otherwise writes to the given
// stream. `send_to_socket` opens and closes its own descriptor, so no connection is kept between
// actions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool send_to_socket(const std::string& path, std::string_view line) {
  sockaddr_un addr{};
  // An equal length is refused too: the zeroed `addr` needs one byte left after the path as its
  // terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, line);
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> action_line(std::string_view word, std::string_view path) {
  if (path.find('\n') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("{} {}", word, lossy_utf8(path));
}

Sent send_action(std::string_view word, std::string_view path,
                 const std::optional<std::string>& sock, std::FILE* out) {
  auto text = action_line(word, path);
  if (!text) return Sent::Refused;
  std::string line = *text + "\n";
  if (sock && send_to_socket(*sock, line)) return Sent::Socket;
  std::fwrite(line.data(), 1, line.size(), out);
  // A piped stream is block buffered, so without the flush the line could wait there unseen.
  std::fflush(out);
  return Sent::Stdout;
}

}  // namespace quorlin_viewer
