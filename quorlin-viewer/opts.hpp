// The viewer's command line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorlin_viewer {

struct Opts {
  std::vector<std::string> files;
  std::string lang;
  std::optional<std::string> srv;
  bool select = false;
  bool navigation = true;
  std::optional<bool> theme;  // true: dark
};

// How a command line ends before any window opens: text for standard
// output and standard error, and the exit status.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// The usage text, each line ending in a line feed.
std::string usage();

// Scans the arguments (without the program name) left to right, stopping
// at the first help option or error.
std::variant<Opts, Exit> parse_args(std::span<const std::string> args);

}  // namespace quorlin_viewer
