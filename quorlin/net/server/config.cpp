// The configuration shared by all connections: the root directory and the
// machine's disks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "quorlin/net/server.hpp"

namespace quorlin::net::server {

Result<std::shared_ptr<const RootDir>> open_root(const std::string& given) {
  auto not_dir = [&] { return fail(ErrorKind::NotFound, fmt::format("--root {}: not a directory", given)); };
  char buf[PATH_MAX];
  if (!::realpath(given.c_str(), buf)) return not_dir();
  std::string canonical = buf;
  if (canonical == "/") {
    return fail(ErrorKind::InvalidInput,
                "--root must not be the root of a filesystem: hosts could then read and write every file on this "
                "machine");
  }
  // The canonical path has no links left; refusing one in its last place
  // keeps a swap between the two calls from redirecting the root.
  int fd = ::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return not_dir();
  auto root = std::make_shared<RootDir>();
  root->path = std::move(canonical);
  root->fd = platform::Fd(fd);
  return std::shared_ptr<const RootDir>(std::move(root));
}

}  // namespace quorlin::net::server
