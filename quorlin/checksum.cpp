#include "quorlin/checksum.hpp"

#include <lzma.h>
#include <xxhash.h>
#include <zlib.h>

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quorlin::checksum {

namespace {

// zlib's length arguments are 32-bit: feed large spans in pieces.
constexpr size_t kZlibPiece = size_t(1) << 30;

struct Crc32cTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Crc32cTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Crc32cTables kTables;

}  // namespace

uint32_t crc32(std::span<const uint8_t> data, uint32_t crc) {
  uLong c = crc;
  while (!data.empty()) {
    size_t n = data.size() < kZlibPiece ? data.size() : kZlibPiece;
    c = ::crc32(c, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32c_update_portable(uint32_t reg, std::span<const uint8_t> data) {
  const auto& t = kTables.t;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Slicing by eight: one table step per byte of an 8-byte word.
  while (n >= 8) {
    uint32_t lo = reg ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
  return reg;
}

#if defined(__x86_64__)
namespace {

// The processor's own CRC-32C step (SSE4.2), eight bytes at a time; it is
// the same register update as the tables.
__attribute__((target("sse4.2"))) uint32_t crc32c_update_sse42(uint32_t reg, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t r = reg;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    r = _mm_crc32_u64(r, w);
    p += 8;
    n -= 8;
  }
  auto r32 = static_cast<uint32_t>(r);
  while (n--) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

const bool kHaveSse42 = __builtin_cpu_supports("sse4.2");

}  // namespace
#endif

uint32_t crc32c_update(uint32_t reg, std::span<const uint8_t> data) {
#if defined(__x86_64__)
  if (kHaveSse42) return crc32c_update_sse42(reg, data);
#endif
  return crc32c_update_portable(reg, data);
}

uint64_t crc64_xz(std::span<const uint8_t> data, uint64_t crc) {
  return lzma_crc64(data.data(), data.size(), crc);
}

uint64_t xxhash64(std::span<const uint8_t> data, uint64_t seed) {
  return XXH64(data.data(), data.size(), seed);
}

uint32_t adler32(std::span<const uint8_t> data, uint32_t adler) {
  uLong a = adler;
  while (!data.empty()) {
    size_t n = data.size() < kZlibPiece ? data.size() : kZlibPiece;
    a = ::adler32(a, data.data(), static_cast<uInt>(n));
    data = data.subspan(n);
  }
  return static_cast<uint32_t>(a);
}

}  // namespace quorlin::checksum
