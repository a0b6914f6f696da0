// The LZVN and LZFSE decoders: every stream the reference LZFSE encoder
// wrote in the shared test data decodes byte-exact; cut and bit-flipped
// copies fail or stay within bounds; small hand-written streams for the
// rules no encoder output exercises.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <random>
#include <string>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/hfs/lz.hpp"

namespace quorlin::fs::hfs::lz {
namespace {

using B = std::vector<uint8_t>;
const std::string kDir = "/work/shared/testdata/lzfse";

B slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return B((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> pairs() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kDir))
    if (e.path().extension() == ".lzfse") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HfsLzfse, ReferenceEncoderOutputsDecodeByteExact) {
  auto names = pairs();
  ASSERT_GE(names.size(), 15u) << "shared test data missing in " << kDir;
  for (const auto& name : names) {
    B src = slurp(kDir + "/" + name + ".lzfse"), raw = slurp(kDir + "/" + name + ".raw");
    auto out = lzfse_decode(src, raw.size());
    EXPECT_TRUE(out) << name;
    if (!out) continue;
    EXPECT_TRUE(*out == raw) << name;
    // A caller that expects more gets the stream's own size.
    auto more = lzfse_decode(src, raw.size() + 100);
    ASSERT_TRUE(more) << name;
    EXPECT_EQ(more->size(), raw.size()) << name;
    // One byte less room than the stream needs fails.
    if (!raw.empty()) {
      EXPECT_FALSE(lzfse_decode(src, raw.size() - 1)) << name;
    }
  }
}

TEST(HfsLzfse, TruncatedStreamsFail) {
  for (const auto& name : pairs()) {
    B src = slurp(kDir + "/" + name + ".lzfse");
    const uint64_t size = std::filesystem::file_size(kDir + "/" + name + ".raw");
    std::vector<size_t> cuts = {0, 1, 3, 4, 12, 31, 32, src.size() / 2, src.size() - 5, src.size() - 1};
    for (size_t cut : cuts) {
      if (cut >= src.size()) continue;
      EXPECT_FALSE(lzfse_decode(std::span(src).first(cut), size)) << name << " cut at " << cut;
    }
  }
}

// Flipping a bit of a block's magic always fails, of its raw size fails or
// shortens; a flip anywhere else never reads or writes out of bounds.
TEST(HfsLzfse, BitFlippedStreamsFailOrStayBounded) {
  std::mt19937 rng(17);
  for (const auto& name : pairs()) {
    B src = slurp(kDir + "/" + name + ".lzfse"), raw = slurp(kDir + "/" + name + ".raw");
    for (size_t byte = 0; byte < 4; ++byte) {
      B bad = src;
      bad[byte] ^= 0x02;
      EXPECT_FALSE(lzfse_decode(bad, raw.size())) << name << " byte " << byte;
    }
    // A raw size made larger fails; one made smaller either fails or (an
    // LZVN block stops at its raw size) gives less than the original.
    for (size_t byte = 4; byte < 7; ++byte) {
      B bad = src;
      bad[byte] ^= 0x02;
      auto out = lzfse_decode(bad, raw.size());
      EXPECT_TRUE(!out || out->size() < raw.size()) << name << " byte " << byte;
    }
    // The format carries no checksum, so a flipped payload bit may decode
    // (to other bytes, or to the same ones when it lies in padding); it
    // never gives more bytes than asked.
    for (int i = 0; i < 40 && src.size() > 40; ++i) {
      B bad = src;
      const size_t pos = 32 + rng() % (src.size() - 36);
      bad[pos] ^= uint8_t(1u << (rng() % 8));
      if (auto out = lzfse_decode(bad, raw.size())) {
        EXPECT_LE(out->size(), raw.size()) << name << " at " << pos;
      }
    }
  }
}

B bytes_of(std::initializer_list<int> v) {
  B b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}
B ascii(const char* s) { return B(s, s + std::strlen(s)); }
B cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
B u32le(uint32_t v) { return bytes_of({int(v & 255), int(v >> 8 & 255), int(v >> 16 & 255), int(v >> 24)}); }

TEST(HfsLzfse, BlockFramingRules) {
  const B end = ascii("bvx$");
  const B five = ascii("hello");
  const B stored = cat({ascii("bvx-"), u32le(5), five});
  struct Case {
    const char* what;
    B src;
    uint64_t expected;
    std::optional<B> out;
  };
  const Case cases[] = {
      {"end alone", end, 0, B{}},
      {"end alone, room to spare", end, 1000, B{}},
      {"empty source", {}, 10, std::nullopt},
      {"not a magic", ascii("bvy$"), 10, std::nullopt},
      {"no end block", stored, 5, std::nullopt},
      {"stored block", cat({stored, end}), 5, five},
      {"stored block, room to spare", cat({stored, end}), 50, five},
      {"stored block bigger than expected", cat({stored, end}), 4, std::nullopt},
      {"stored block past the source", cat({ascii("bvx-"), u32le(9), five}), 50, std::nullopt},
      // An LZVN block whose payload ends (06) before its raw size.
      {"lzvn short of its raw size",
       cat({ascii("bvxn"), u32le(5), u32le(4), bytes_of({0xE2, 'h', 'i', 0x06}), end}), 5, std::nullopt},
      {"lzvn block",
       cat({ascii("bvxn"), u32le(5), u32le(7), bytes_of({0xE2, 'h', 'i', 0x08, 0x02, 0x06, 0}), end}), 5,
       bytes_of({'h', 'i', 'h', 'i', 'h'})},
      {"unknown block kind", cat({ascii("bvx3"), end}), 5, std::nullopt},
      {"v1 header cut", cat({ascii("bvx1"), B(100, 0)}), 5, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = lzfse_decode(c.src, c.expected);
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// A version 2 header: 32 bytes of fields, then `freq` packed frequency bytes.
B v2(uint32_t raw, uint64_t f0, uint64_t f1, uint32_t header_size, uint64_t states, const B& freq = {}) {
  B h(32, 0);
  std::span<uint8_t> s(h);
  bytes::put_le32(s, 0, 0x32787662);  // "bvx2"
  bytes::put_le32(s, 4, raw);
  bytes::put_le64(s, 8, f0);
  bytes::put_le64(s, 16, f1);
  bytes::put_le64(s, 24, uint64_t(header_size) | states);
  h.insert(h.end(), freq.begin(), freq.end());
  return h;
}

TEST(HfsLzfse, VersionTwoHeaderRules) {
  const B end = ascii("bvx$");
  // Bits fields of 0 (stored as 7) and 8 payload bytes each for the two
  // bit readers, so that only the rule under test can fail.
  const uint64_t bits0 = uint64_t(7) << 60;
  const uint64_t f0 = bits0 | (uint64_t(8) << 20), f1 = bits0 | (uint64_t(8) << 40);
  const B payload(16, 0);
  struct Case {
    const char* what;
    B src;
    bool ok;
  };
  // All-zero frequencies: 360 two-bit codes of value 0 are 90 zero bytes.
  const B zeros90(90, 0);
  const Case cases[] = {
      {"header size 32, nothing to decode", cat({v2(0, f0, f1, 32, 0), payload, end}), true},
      {"header size 31", cat({v2(0, f0, f1, 31, 0), payload, end}), false},
      {"header size 32 but raw size 1", cat({v2(1, f0, f1, 32, 0), payload, end}), false},
      {"packed zero frequencies", cat({v2(0, f0, f1, 122, 0, zeros90), payload, end}), true},
      {"a header byte left over", cat({v2(0, f0, f1, 123, 0, cat({zeros90, B(1, 0)})), payload, end}), false},
      {"frequencies cut short", cat({v2(0, f0, f1, 121, 0, B(89, 0)), payload, end}), false},
      {"literal count 6", cat({v2(0, f0 | 6, f1, 32, 0), payload, end}), false},
      {"literal count 40004", cat({v2(0, f0 | 40004, f1, 32, 0), payload, end}), false},
      {"match count 10001", cat({v2(0, f0 | (uint64_t(10001) << 40), f1, 32, 0), payload, end}), false},
      {"D state 256", cat({v2(0, f0, f1, 32, uint64_t(256) << 52), payload, end}), false},
      {"L state 64", cat({v2(0, f0, f1, 32, uint64_t(64) << 32), payload, end}), false},
      {"M state 64", cat({v2(0, f0, f1, 32, uint64_t(64) << 42), payload, end}), false},
      {"payload past the source", cat({v2(0, f0, f1 | (uint64_t(900) << 40), 32, 0), payload, end}), false},
      {"bits field out of range", cat({v2(0, f0 & ~(uint64_t(7) << 60), f1, 32, 0), payload, end}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(lzfse_decode(c.src, 100).has_value(), c.ok) << c.what;
}

struct LzvnCase {
  const char* what;
  B prefix;
  B src;
  uint64_t n;
  bool ok;
  B out;
};

TEST(HfsLzvn, Instructions) {
  const B abc = bytes_of({0x61, 0x62, 0x63});
  const LzvnCase cases[] = {
      {"n = 0 reads nothing", {}, {}, 0, true, {}},
      {"empty source", {}, {}, 10, false, {}},
      {"literals then a small-distance match", {}, bytes_of({0xE3, 0x61, 0x62, 0x63, 0x18, 0x03, 0x06}), 9,
       true, cat({abc, abc, abc})},
      {"stops at the target", {}, bytes_of({0xE3, 0x61, 0x62, 0x63, 0x18, 0x03}), 5, true,
       bytes_of({0x61, 0x62, 0x63, 0x61, 0x62})},
      {"end of stream first", {}, bytes_of({0x06}), 10, true, {}},
      {"match before any distance", {}, bytes_of({0xF3}), 4, false, {}},
      {"distance beyond the output", {}, bytes_of({0xE1, 0x61, 0x18, 0x02, 0x06}), 9, false, bytes_of({0x61})},
      {"literals cut short", {}, bytes_of({0xE5, 0x61, 0x62}), 5, false, {}},
      {"undefined 1E", {}, bytes_of({0x1E}), 5, false, {}},
      {"undefined 72", {}, bytes_of({0x72}), 5, false, {}},
      {"undefined D5", {}, bytes_of({0xD5}), 5, false, {}},
      // C1: three literals, then a match of 3 at distance 0x100.
      {"C1 is small distance with three literals", B(300, 0x78),
       bytes_of({0xC1, 0x00, 0x61, 0x62, 0x63, 0x06}), 6, true, cat({B(300, 0x78), abc, B(3, 0x78)})},
      {"a match past the output fails even at the target", {}, bytes_of({0xC1, 0x00, 0x61, 0x62, 0x63}), 3,
       false, abc},
      {"match into bytes held before", bytes_of({0x78, 0x79, 0x7A}), bytes_of({0x18, 0x03, 0x06}), 6, true,
       bytes_of({0x78, 0x79, 0x7A, 0x78, 0x79, 0x7A, 0x78, 0x79, 0x7A})},
      {"large literal", {}, cat({bytes_of({0xE0, 0x01}), B(17, 0x41), bytes_of({0x06})}), 17, true, B(17, 0x41)},
      {"small match reuses the distance", {}, bytes_of({0xE2, 0x61, 0x62, 0x08, 0x02, 0xF2, 0x06}), 8, true,
       bytes_of({0x61, 0x62, 0x61, 0x62, 0x61, 0x62, 0x61, 0x62})},
      {"large match", {}, bytes_of({0xE1, 0x7A, 0x00, 0x01, 0xF0, 0x00, 0x06}), 20, true, B(20, 0x7A)},
      // A0: L 0, M ((0 << 2) | 1) + 3 = 4, D = 0x0004 >> 2 = 1.
      {"medium distance", {}, bytes_of({0xE1, 0x61, 0xA0, 0x05, 0x00, 0x06}), 5, true, B(5, 0x61)},
      {"medium distance operands cut", {}, bytes_of({0xE1, 0x61, 0xA0, 0x05}), 5, false, bytes_of({0x61})},
      // 07: L 0, M 3, D = 0x0001.
      {"large distance", {}, bytes_of({0xE1, 0x61, 0x07, 0x01, 0x00, 0x06}), 4, true, B(4, 0x61)},
      // 0x46: previous distance, L 1, M 3.
      {"previous distance", {}, bytes_of({0xE1, 0x61, 0xF1, 0x46, 0x62, 0x06}), 10, false, {}},
      {"nop", {}, bytes_of({0x0E, 0x16, 0xE1, 0x61, 0x06}), 1, true, bytes_of({0x61})},
      {"source ends before the target", {}, bytes_of({0xE1, 0x61}), 2, false, bytes_of({0x61})},
  };
  for (const auto& c : cases) {
    B out = c.prefix;
    const bool ok = lzvn_decode(c.src, out, c.n);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (c.ok || !c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.what;
    }
  }
}

TEST(HfsLzvn, TargetOverflowFails) {
  B out(1, 0);
  EXPECT_FALSE(lzvn_decode(bytes_of({0x06}), out, UINT64_MAX));
}

}  // namespace
}  // namespace quorlin::fs::hfs::lz
