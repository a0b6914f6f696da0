#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

namespace quorlin::platform {

namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_no_openat2{false};

constexpr int kMaxLinks = 40;

void split_into(std::deque<std::string>& out, std::string_view path, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") parts.emplace_back(c);
    i = j + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::expected<Fd, int> sys_openat2(int dirfd, const std::string& rel, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = rel.empty() ? "." : rel.c_str();
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, p, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (errno == EAGAIN || errno == EINTR) continue;
    return std::unexpected(errno);
  }
}

// Reads the target of the link `name` in `dir`.
std::expected<std::string, int> link_target(int dir, const std::string& name) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno);
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::expected<Fd, int> walk(int dirfd, const std::string& rel, int flags, unsigned mode) {
  std::deque<std::string> todo;
  split_into(todo, rel, false);
  std::vector<Fd> stack;  // the directories above `cur`, the start first
  Fd cur(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return std::unexpected(errno);
  int links = 0;
  const bool follow_last = !(flags & O_NOFOLLOW);
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (stack.empty()) return std::unexpected(EXDEV);
      cur = std::move(stack.back());
      stack.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat st {};
    bool exists = ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode) && (!last || follow_last)) {
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      auto target = link_target(cur.get(), name);
      if (!target) return std::unexpected(target.error());
      if (!target->empty() && (*target)[0] == '/') return std::unexpected(EXDEV);
      split_into(todo, *target, true);
      continue;
    }
    if (last) {
      int fd = ::openat(cur.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return std::unexpected(errno);
      return Fd(fd);
    }
    int fd = ::openat(cur.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    stack.push_back(std::move(cur));
    cur = Fd(fd);
  }
  // Nothing left to walk: the path named a directory reached on the way.
  int fd = ::openat(cur.get(), ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

}  // namespace

std::expected<Fd, int> open_beneath(int dirfd, const std::string& rel, int flags, unsigned mode) {
  if (!g_force_walk.load() && !g_no_openat2.load()) {
    auto r = sys_openat2(dirfd, rel, flags, mode);
    if (r || r.error() != ENOSYS) return r;
    g_no_openat2.store(true);
  }
  return walk(dirfd, rel, flags, mode);
}

std::expected<Fd, int> locate_beneath(int dirfd, const std::string& rel, bool directory, bool follow) {
  return open_beneath(dirfd, rel, O_PATH | (directory ? O_DIRECTORY : 0) | (follow ? 0 : O_NOFOLLOW));
}

bool is_escape(int err) { return err == EXDEV || err == ELOOP; }

void testing_force_walk(bool on) { g_force_walk.store(on); }

}  // namespace quorlin::platform
