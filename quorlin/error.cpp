#include "quorlin/error.hpp"

#include <cerrno>
#include <cstring>

namespace quorlin {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINVAL: return ErrorKind::InvalidInput;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

Error errno_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error{kind_from_errno(err), std::string(text) + " (os error " + std::to_string(err) + ")"};
}

Error last_os_error() { return errno_error(errno); }

void panic(std::string_view what) { throw Panic(std::string(what)); }

}  // namespace quorlin
