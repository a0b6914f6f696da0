// The report program's command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorlin_report {

struct Opts {
  std::string product;
  std::string mail;
  std::optional<std::string> dump;
  std::optional<bool> theme;  // true = dark
  // Process limit, process used, physical total, physical used, swap
  // total, swap used (bytes).
  std::optional<std::array<uint64_t, 6>> memory;
  bool no_support = false;
  bool nogui = false;
};

// The one message for every command-line error.
inline constexpr const char* usage_error = "This program is not intended to be run manually.\n";

// Parses the arguments after the program's name. Nothing on any error
// (too few arguments, a missing value, a bad --memory number, --help, an
// empty --product or --mail).
std::optional<Opts> parse_args(std::span<const std::string> args);

// One --memory number: decimal digits, optionally after one "+", that fit
// in 64 bits.
std::optional<uint64_t> parse_count(const std::string& s);

}  // namespace quorlin_report
