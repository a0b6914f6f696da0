// Request and answer fields.
#include <gtest/gtest.h>

#include "quorlin/net/agent.hpp"
#include "quorlin/net/vfs.hpp"
#include "quorlin/util.hpp"

using namespace quorlin;
using namespace quorlin::net::agent;

namespace {

std::span<const uint8_t> as_span(const std::vector<uint8_t>& v) { return v; }

TEST(AgentCodec, StrIsCutOnACharacterBoundary) {
  W w;
  w.str(std::string(4097, 'a'));
  ASSERT_EQ(w.size(), 2u + 4096u);
  EXPECT_EQ(w.data()[0] | (w.data()[1] << 8), 4096);

  // Byte 4096 falls inside a 3-byte character: it is left out whole.
  std::string s(4094, 'b');
  s += "\xe2\x82\xac";  // bytes 4094..4096
  W w2;
  w2.str(s);
  EXPECT_EQ(w2.data()[0] | (w2.data()[1] << 8), 4094);
  EXPECT_EQ(util::utf8_cut("ab\xe2\x82\xac", 4), 2u);
  EXPECT_EQ(util::utf8_cut("ab\xe2\x82\xac", 5), 5u);
}

TEST(AgentCodec, ReaderErrors) {
  std::vector<uint8_t> long_str = {0x01, 0x10};  // 4097
  long_str.resize(2 + 4097, 'x');
  EXPECT_EQ(R(as_span(long_str)).str().error(), Error(ErrorKind::InvalidData, "string too long"));
  std::vector<uint8_t> short_str = {5, 0, 'a', 'b'};
  EXPECT_EQ(R(as_span(short_str)).str().error(), Error(ErrorKind::InvalidData, "truncated agent message"));
  std::vector<uint8_t> three = {1, 2, 3};
  EXPECT_EQ(R(as_span(three)).u32().error().message, "truncated agent message");
  R r(as_span(three));
  EXPECT_EQ(*r.u8(), 1);
  EXPECT_FALSE(r.u64());
}

TEST(AgentCodec, InvalidUtf8BecomesReplacement) {
  std::vector<uint8_t> name = {4, 0, 'a', 0xff, 'b', 0xc3};
  EXPECT_EQ(*R(as_span(name)).str(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  const std::vector<uint8_t> overlong = {0xc0, 0xaf, 'x'};
  EXPECT_EQ(util::utf8_lossy(overlong), "\xef\xbf\xbd\xef\xbf\xbdx");
  const std::vector<uint8_t> cut3 = {0xe2, 0x82, 'y'};  // a 3-byte sequence missing its last byte
  EXPECT_EQ(util::utf8_lossy(cut3), "\xef\xbf\xbdy");
}

TEST(AgentCodec, ErrorAnswers) {
  const std::pair<ErrorKind, uint8_t> codes[] = {
      {ErrorKind::Other, 0},         {ErrorKind::TimedOut, 0},    {ErrorKind::InvalidData, 0},
      {ErrorKind::NotFound, 1},      {ErrorKind::PermissionDenied, 2}, {ErrorKind::Unsupported, 3},
      {ErrorKind::InvalidInput, 4},  {ErrorKind::UnexpectedEof, 5},    {ErrorKind::AlreadyExists, 6},
      {ErrorKind::BrokenPipe, 0},    {ErrorKind::Interrupted, 0},      {ErrorKind::WriteZero, 0},
  };
  for (auto [k, c] : codes) EXPECT_EQ(error_code(k), c) << static_cast<int>(k);
  auto a = error_answer(Error(ErrorKind::AlreadyExists, "x"));
  EXPECT_EQ(a, (std::vector<uint8_t>{1, 6, 1, 0, 'x'}));
}

TEST(AgentCodec, EntryFlags) {
  W w;
  net::vfs::put_entry(w, {"l", 3, 7, false, true});
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{1, 0, 'l', 2, 3, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
