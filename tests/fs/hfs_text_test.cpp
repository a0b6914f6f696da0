// Dates as text and Mac OS Roman names of the HFS reader.
#include <gtest/gtest.h>

#include "quorlin/fs/hfs.hpp"

namespace quorlin::fs::hfs {
namespace {

TEST(HfsText, FmtUnix) {
  constexpr int64_t kHfsEpoch = 2082844800;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "-"},
      {1000000000, "2001-09-09 01:46:40"},
      {-1, "1969-12-31 23:59:59"},
      {1 - kHfsEpoch, "1904-01-01 00:00:01"},
      {0xFFFFFFFFll - kHfsEpoch, "2040-02-06 06:28:15"},
      {951782400, "2000-02-29 00:00:00"},
      {-62135596800, "0001-01-01 00:00:00"},
      {253402300799, "9999-12-31 23:59:59"},
      {253402300800, "-"},
      {-62135596801, "-"},
      {INT64_MIN, "-"},
      {INT64_MAX, "-"},
  };
  for (auto [secs, text] : cases) EXPECT_EQ(fmt_unix(secs), text) << secs;
}

TEST(HfsText, MacRoman) {
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{'M', 'a', 'c', ' ', 'H', 'D'}, "Mac HD"},
      {{0x8A}, "\xC3\xA4"},           // ä
      {{0x80, 0x9F}, "\xC3\x84\xC3\xBC"},  // Ä ü
      {{0xDB}, "\xE2\x82\xAC"},       // euro sign
      {{0xF0}, "\xEF\xA3\xBF"},       // the private-use apple
      {{0xA5, 0xFF}, "\xE2\x80\xA2\xCB\x87"},  // bullet, caron
      {{0xCA}, "\xC2\xA0"},           // no-break space
      {{}, ""},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(mac_roman(in), text);
}

}  // namespace
}  // namespace quorlin::fs::hfs
