// Host action lines: one line per connection to the host's socket, or on
// standard output when there is no host listening.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin_viewer {

// "{word} {path}" with bytes that are not UTF-8 replaced; none when the
// path holds a line feed or NUL, which would break the one-line format.
std::optional<std::string> action_line(std::string_view word, std::string_view path);

// Outcome of an action, for tests: where the line went.
enum class Sent { Socket, Stdout, Refused };

// Connects to `sock` and writes the line and a line feed; falls back to
// `out` when there is no socket, the connection fails or writing fails.
Sent send_action(std::string_view word, std::string_view path,
                 const std::optional<std::string>& sock, std::FILE* out = stdout);

}  // namespace quorlin_viewer
