// Points in time as file systems report them, and the calendar arithmetic
// readers need to turn on-disk dates into them.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace quorlin {

// Seconds since 1970-01-01 00:00:00 UTC and nanoseconds (below 1e9).
struct Time {
  int64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Time&) const = default;
};

constexpr int64_t kSecsPerDay = 86400;

constexpr bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days in a month (1-12) of a proleptic Gregorian year; 0 for other months.
constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

constexpr bool valid_date(int64_t year, unsigned month, unsigned day) {
  return day >= 1 && day <= days_in_month(year, month);
}

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const CivilDate&) const = default;
};

// The proleptic Gregorian date `days` after 1970-01-01.
constexpr CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// A calendar date-time without a zone, as DOS and exFAT store it.
struct NaiveTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned millis = 0;
  bool operator==(const NaiveTime&) const = default;
};

// The date-time read as UTC, to the millisecond; none when a field is out of
// range.
std::optional<Time> naive_to_system(const NaiveTime& t);
// The date-time read as local time: the zone's offset at the instant the
// value denotes when read as UTC is taken off.
std::optional<Time> local_to_system(const NaiveTime& t);

// The local zone's offset from UTC in seconds at an instant (east positive);
// 0 when the zone cannot tell.
int64_t local_offset(int64_t utc_secs);

// "YYYY-MM-DD HH:MM:SS" of seconds since 1970 taken as they are (UTC, or a
// local time when the caller added the offset first).
std::string civil_text(int64_t secs);

// Seconds since 1970 (0 stands for "never"): nothing for 0.
constexpr std::optional<Time> from_unix(int64_t secs) {
  if (secs == 0) return std::nullopt;
  return Time{secs, 0};
}
// The same for a time with its fraction: nothing for 0 seconds and 0
// nanoseconds.
constexpr std::optional<Time> from_unix(Time t) {
  if (t == Time{}) return std::nullopt;
  return t;
}

// Windows FILETIME (100 ns units since 1601-01-01 UTC); 0 is a time never
// set, and values before 1970 are negative seconds with the nanoseconds
// counted forward from them.
constexpr std::optional<Time> from_filetime(uint64_t ft) {
  constexpr uint64_t kEpochDelta = 116444736000000000ull;
  if (ft == 0) return std::nullopt;
  if (ft >= kEpochDelta) {
    uint64_t t = ft - kEpochDelta;
    return Time{static_cast<int64_t>(t / 10'000'000), static_cast<uint32_t>((t % 10'000'000) * 100)};
  }
  const uint64_t before = kEpochDelta - ft;  // 100 ns units before 1970
  const uint64_t whole = (before + 9'999'999) / 10'000'000;
  return Time{-static_cast<int64_t>(whole), static_cast<uint32_t>((whole * 10'000'000 - before) * 100)};
}

}  // namespace quorlin
