// Process services of the agent: the effective user, the stop signals and
// the terminal echo of standard input.
#pragma once

#include <string>
#include <string_view>

#include "quorlin/error.hpp"

namespace quorlin::platform {

// True when the process runs with the superuser's effective user id.
bool is_superuser();

// Installs one handler for SIGINT and SIGTERM that writes `text` (kept by
// the caller for the life of the process) to standard error with a single
// write and ends the process at once with status 0, running no cleanup.
void on_stop_signals(std::string_view text);

// Turns the echo of standard input off while alive, when standard input is
// a terminal; the earlier settings come back on release.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool changed_ = false;
  alignas(8) unsigned char saved_[64] = {};
};

// Reads one line from standard input (without the line feed); end of input
// gives what was read so far, possibly nothing.
Result<std::string> read_stdin_line();

}  // namespace quorlin::platform
