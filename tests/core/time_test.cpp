#include "quorlin/time.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quorlin {
namespace {

TEST(Time, CalendarRules) {
  struct Case {
    int64_t year;
    unsigned month;
    unsigned days;
  };
  constexpr Case kCases[] = {{2020, 2, 29}, {2021, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2023, 4, 30},
                             {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0}};
  for (const auto& c : kCases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
  EXPECT_TRUE(valid_date(2024, 2, 29));
  EXPECT_FALSE(valid_date(2023, 2, 29));
  EXPECT_FALSE(valid_date(2023, 1, 0));
}

TEST(Time, CivilDaysRoundTrip) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(1, 1, 1), -719162);
  for (int64_t d : {-719162ll, -1ll, 0ll, 11016ll, 11017ll, 19782ll, 2932896ll}) {
    CivilDate c = civil_from_days(d);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
  }
  EXPECT_EQ(civil_from_days(11016), (CivilDate{2000, 2, 29}));
}

TEST(Time, Text) {
  EXPECT_EQ(civil_text(0), "1970-01-01 00:00:00");
  EXPECT_EQ(civil_text(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(civil_text(1582983921), "2020-02-29 13:45:21");
  EXPECT_EQ(civil_text(253402300799), "9999-12-31 23:59:59");
}

TEST(Time, LocalOffsetFollowsZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(local_offset(1625140800), 7200);  // 2021-07-01 12:00 UTC
  EXPECT_EQ(local_offset(1609502400), 3600);  // 2021-01-01 12:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(local_offset(1625140800), 0);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(Time, Conversions) {
  EXPECT_EQ(from_unix(0), std::nullopt);
  EXPECT_EQ(from_unix(5), (Time{5, 0}));
  EXPECT_EQ(from_filetime(116444736000000000ull), (Time{0, 0}));
  // Before 1970: a second earlier plus the rest; 1601-01-01 itself; 0 never set.
  EXPECT_EQ(from_filetime(116444736000000000ull - 1), (Time{-1, 999999900}));
  EXPECT_EQ(from_filetime(116444736000000000ull - 5000000), (Time{-1, 500000000}));
  EXPECT_EQ(from_filetime(116444736000000000ull - 10000000), (Time{-1, 0}));
  EXPECT_EQ(from_filetime(1), (Time{-11644473600, 100}));
  EXPECT_EQ(from_filetime(0), std::nullopt);
  EXPECT_EQ(naive_to_system({2020, 2, 29, 13, 45, 21, 500}), (Time{1582983921, 500000000}));
  EXPECT_EQ(naive_to_system({2020, 13, 1, 0, 0, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace quorlin
