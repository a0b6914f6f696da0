// Points in time as file systems report them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace quorlin {

// Seconds since 1970-01-01 00:00:00 UTC and nanoseconds (below 1e9).
struct Time {
  int64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Time&) const = default;
};

// Windows FILETIME (100 ns units since 1601-01-01 UTC); values before 1970
// give no time.
constexpr std::optional<Time> from_filetime(uint64_t ft) {
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  if (ft < kEpochDelta) return std::nullopt;
  uint64_t t = ft - kEpochDelta;
  return Time{static_cast<int64_t>(t / 10'000'000), static_cast<uint32_t>((t % 10'000'000) * 100)};
}

}  // namespace quorlin
