// Bounds-checked readers of little- and big-endian fields in byte spans.
//
// Disk bytes are hostile: every field is read through these functions, never
// by casting a buffer to a struct. A field that does not fit wholly inside
// the span reads as 0 (and `fits` tells whether it would); parse functions
// check the span's length once up front and then read freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace quorlin::bytes {

using Bytes = std::span<const uint8_t>;

// True when `len` bytes at `off` lie inside a span of `size` bytes.
constexpr bool fits(size_t size, uint64_t off, uint64_t len) {
  return off <= size && len <= size - off;
}
constexpr bool fits(Bytes b, uint64_t off, uint64_t len) { return fits(b.size(), off, len); }

// The part of `b` from `off` of at most `len` bytes (clamped to the span).
constexpr Bytes sub(Bytes b, uint64_t off, uint64_t len = UINT64_MAX) {
  if (off >= b.size()) return {};
  uint64_t rest = b.size() - off;
  return b.subspan(static_cast<size_t>(off), static_cast<size_t>(len < rest ? len : rest));
}

template <class T, bool Big>
constexpr T load(Bytes b, uint64_t off) {
  if (!fits(b, off, sizeof(T))) return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    size_t idx = Big ? i : sizeof(T) - 1 - i;
    v = static_cast<T>((static_cast<uint64_t>(v) << 8) | b[static_cast<size_t>(off) + idx]);
  }
  return v;
}

constexpr uint8_t u8(Bytes b, uint64_t off) { return fits(b, off, 1) ? b[static_cast<size_t>(off)] : 0; }
constexpr uint16_t le16(Bytes b, uint64_t off) { return load<uint16_t, false>(b, off); }
constexpr uint32_t le24(Bytes b, uint64_t off) {
  return fits(b, off, 3) ? (uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16) : 0;
}
constexpr uint32_t le32(Bytes b, uint64_t off) { return load<uint32_t, false>(b, off); }
constexpr uint64_t le48(Bytes b, uint64_t off) {
  return fits(b, off, 6) ? (uint64_t(le32(b, off)) | uint64_t(le16(b, off + 4)) << 32) : 0;
}
constexpr uint64_t le64(Bytes b, uint64_t off) { return load<uint64_t, false>(b, off); }
constexpr uint16_t be16(Bytes b, uint64_t off) { return load<uint16_t, true>(b, off); }
constexpr uint32_t be24(Bytes b, uint64_t off) {
  return fits(b, off, 3) ? (uint32_t(b[off]) << 16 | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2])) : 0;
}
constexpr uint32_t be32(Bytes b, uint64_t off) { return load<uint32_t, true>(b, off); }
constexpr uint64_t be64(Bytes b, uint64_t off) { return load<uint64_t, true>(b, off); }

constexpr int16_t le16s(Bytes b, uint64_t off) { return static_cast<int16_t>(le16(b, off)); }
constexpr int32_t le32s(Bytes b, uint64_t off) { return static_cast<int32_t>(le32(b, off)); }
constexpr int64_t le64s(Bytes b, uint64_t off) { return static_cast<int64_t>(le64(b, off)); }
constexpr int32_t be32s(Bytes b, uint64_t off) { return static_cast<int32_t>(be32(b, off)); }
constexpr int64_t be64s(Bytes b, uint64_t off) { return static_cast<int64_t>(be64(b, off)); }

// Optional forms, for the places where a missing field must be told apart
// from a zero one.
inline std::optional<uint16_t> try_le16(Bytes b, uint64_t off) {
  return fits(b, off, 2) ? std::optional<uint16_t>(le16(b, off)) : std::nullopt;
}
inline std::optional<uint32_t> try_le32(Bytes b, uint64_t off) {
  return fits(b, off, 4) ? std::optional<uint32_t>(le32(b, off)) : std::nullopt;
}
inline std::optional<uint64_t> try_le64(Bytes b, uint64_t off) {
  return fits(b, off, 8) ? std::optional<uint64_t>(le64(b, off)) : std::nullopt;
}
inline std::optional<uint32_t> try_be32(Bytes b, uint64_t off) {
  return fits(b, off, 4) ? std::optional<uint32_t>(be32(b, off)) : std::nullopt;
}
inline std::optional<uint64_t> try_be64(Bytes b, uint64_t off) {
  return fits(b, off, 8) ? std::optional<uint64_t>(be64(b, off)) : std::nullopt;
}

// Writers into mutable spans (for building answers and test fixtures);
// a field that does not fit is not written.
inline void put_le16(std::span<uint8_t> b, uint64_t off, uint16_t v) {
  if (fits(b.size(), off, 2)) { b[off] = uint8_t(v); b[off + 1] = uint8_t(v >> 8); }
}
inline void put_le32(std::span<uint8_t> b, uint64_t off, uint32_t v) {
  if (fits(b.size(), off, 4)) for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void put_le64(std::span<uint8_t> b, uint64_t off, uint64_t v) {
  if (fits(b.size(), off, 8)) for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void put_be16(std::span<uint8_t> b, uint64_t off, uint16_t v) {
  if (fits(b.size(), off, 2)) { b[off] = uint8_t(v >> 8); b[off + 1] = uint8_t(v); }
}
inline void put_be32(std::span<uint8_t> b, uint64_t off, uint32_t v) {
  if (fits(b.size(), off, 4)) for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(std::span<uint8_t> b, uint64_t off, uint64_t v) {
  if (fits(b.size(), off, 8)) for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (56 - 8 * i));
}

// True when every byte of the span is `v`.
inline bool all_equal(Bytes b, uint8_t v) {
  for (uint8_t c : b)
    if (c != v) return false;
  return true;
}

// A reusable byte buffer for data that is overwritten at once: growing it
// does not zero-fill, and shrinking keeps the storage for the next use.
class Scratch {
 public:
  // The first n bytes, valid until the next call; their contents are
  // whatever the buffer held.
  std::span<uint8_t> take(size_t n) {
    if (n > capacity_) {
      data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity_ = n;
    }
    return {data_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

}  // namespace quorlin::bytes
