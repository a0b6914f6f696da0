// Error values and results shared by the whole engine.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorlin {

enum class ErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  BrokenPipe,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  WriteZero,
  Other,
};

// A short lower-case description of a kind ("unexpected end of file").
std::string_view kind_text(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An error value ready to return from a function yielding Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{kind, std::move(message)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Maps an operating-system error number to a kind; the message is the
// system's own text for it. EAGAIN/EWOULDBLOCK (a socket time-out) is
// "timed out".
ErrorKind kind_from_errno(int err);
Error errno_error(int err);
// The error of the last failed system call (reads errno).
Error last_os_error();

// An internal fault: a bug, never a reaction to bad input. Only the tops of
// connection threads, scan threads and the C functions catch it.
class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void panic(std::string_view what);

}  // namespace quorlin
