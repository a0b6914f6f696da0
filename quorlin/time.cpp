#include "quorlin/time.hpp"

#include <cstdio>

#include "platform/zone.hpp"

namespace quorlin {

std::optional<Time> naive_to_system(const NaiveTime& t) {
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 60 ||
      t.millis > 999)
    return std::nullopt;
  int64_t days = days_from_civil(t.year, t.month, t.day);
  int64_t secs = days * kSecsPerDay + int64_t(t.hour) * 3600 + int64_t(t.minute) * 60 + t.second;
  return Time{secs, uint32_t(t.millis) * 1000000u};
}

std::optional<Time> local_to_system(const NaiveTime& t) {
  auto utc = naive_to_system(t);
  if (!utc) return std::nullopt;
  utc->secs -= local_offset(utc->secs);
  return utc;
}

int64_t local_offset(int64_t utc_secs) { return platform::zone_offset(utc_secs).value_or(0); }

std::string civil_text(int64_t secs) {
  int64_t days = secs / kSecsPerDay, rem = secs % kSecsPerDay;
  if (rem < 0) {
    rem += kSecsPerDay;
    --days;
  }
  const CivilDate c = civil_from_days(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

}  // namespace quorlin
