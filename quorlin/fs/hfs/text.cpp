// Dates as text and Mac OS Roman names.
#include <array>
#include <cstdio>

#include "quorlin/fs/hfs.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::hfs {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian (year, month, day).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
  // year, so month lengths follow one formula.
  z += 719468;
  // Division truncates towards zero, so negative days are shifted first to round down to their
  // 400-year era of 146097 days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year. Day 0 gives yoe 369, doy 306 and mp 10 in era 4: January 1 of 369 + 1600 + 1 =
  // 1970.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// The characters of bytes 0x80 to 0xFF.
constexpr std::array<uint16_t, 128> kMacRoman = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// Too few entries would still compile, with zeros at the end; checking a middle, a late and the
// last entry catches a dropped or shifted one.
static_assert(kMacRoman[0x5B] == 0x20AC && kMacRoman[0x70] == 0xF8FF && kMacRoman[0x7F] == 0x02C7);

}  // namespace

std::string fmt_unix(int64_t seconds) {
  // Zero counts as no date, so the first second of 1970 is shown as "-" too.
  if (seconds == 0) return "-";
  // Years 1 to 9999: -62135596800 (0001-01-01) to 253402300799 (9999-12-31 23:59:59).
  if (seconds < -62135596800 || seconds > 253402300799) return "-";
  int64_t days = seconds / 86400, rem = seconds % 86400;
  // The remainder has the sign of `seconds`. For -1 it is -1 on day 0, which becomes second 86399
  // of day -1: 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), m, d,
                static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

// Bytes below 0x80 are ASCII and stand for themselves; the others index the table from 0x80, so
// 0x8E takes entry 14, U+00E9. The result can be longer than the input, since those characters
// need two or three bytes in UTF-8.
std::string mac_roman(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) util::append_utf8(out, b < 0x80 ? b : kMacRoman[b - 0x80]);
  return out;
}

}  // namespace quorlin::fs::hfs
