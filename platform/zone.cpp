#include "platform/zone.hpp"

#include <ctime>

namespace quorlin::platform {

std::optional<int64_t> zone_offset(int64_t utc_secs) {
  std::time_t when = static_cast<std::time_t>(utc_secs);
  std::tm tm{};
  if (!::localtime_r(&when, &tm)) return std::nullopt;
  return static_cast<int64_t>(tm.tm_gmtoff);
}

}  // namespace quorlin::platform
