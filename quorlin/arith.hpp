// Checked and saturating unsigned arithmetic for sizes and offsets taken
// from disk.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorlin::arith {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  if (b > a) return std::nullopt;
  return T(a - b);
}
template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <std::unsigned_integral T>
constexpr T sat_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}
template <std::unsigned_integral T>
constexpr T sat_sub(T a, T b) {
  return b > a ? T(0) : T(a - b);
}
template <std::unsigned_integral T>
constexpr T sat_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// a / b rounded up; b must not be 0.
template <std::unsigned_integral T>
constexpr T div_ceil(T a, T b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// True when off + len does not overflow and stays within limit.
constexpr bool range_within(uint64_t off, uint64_t len, uint64_t limit) {
  return off <= limit && len <= limit - off;
}

constexpr bool is_pow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace quorlin::arith
