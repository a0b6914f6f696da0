// The local time zone as the C library knows it (TZ, /etc/localtime).
#pragma once

#include <cstdint>
#include <optional>

namespace quorlin::platform {

// The zone's offset from UTC in seconds at an instant (east positive);
// nothing when the instant is outside what the C library can convert.
std::optional<int64_t> zone_offset(int64_t utc_secs);

}  // namespace quorlin::platform
