// Bounds-checked little- and big-endian reads over a media file's bytes,
// and the byte-string search the readers share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quorlin_viewer::media {

using Bytes = std::span<const uint8_t>;

// True when the `n` bytes at `at` lie inside `b` (no overflow).
inline bool has(Bytes b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// Each reads the value at `at`, or 0 when it does not lie inside `b`.
inline uint64_t le(Bytes b, uint64_t at, unsigned n) {
  if (!has(b, at, n)) return 0;
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}
inline uint64_t be(Bytes b, uint64_t at, unsigned n) {
  if (!has(b, at, n)) return 0;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}
inline uint16_t le16(Bytes b, uint64_t at) { return static_cast<uint16_t>(le(b, at, 2)); }
inline uint32_t le32(Bytes b, uint64_t at) { return static_cast<uint32_t>(le(b, at, 4)); }
inline uint64_t le64(Bytes b, uint64_t at) { return le(b, at, 8); }
inline uint32_t be32(Bytes b, uint64_t at) { return static_cast<uint32_t>(be(b, at, 4)); }

// True when `text` stands at `at`.
inline bool at_is(Bytes b, uint64_t at, std::string_view text) {
  if (!has(b, at, text.size())) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (b[at + i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

// The first position at or after `start` where `pattern` (not empty) occurs.
std::optional<size_t> find(Bytes bytes, Bytes pattern, size_t start);
std::optional<size_t> find(Bytes bytes, std::string_view pattern, size_t start);

}  // namespace quorlin_viewer::media
