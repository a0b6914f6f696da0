#include <cstring>

#include "quorlin/net/agent.hpp"
#include "quorlin/util.hpp"

namespace quorlin::net::agent {

namespace {
template <class T>
void put_le(std::vector<uint8_t>& b, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
template <class T>
T get_le(std::span<const uint8_t> b) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  return v;
}

}  // namespace

W& W::u8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}
W& W::u32(uint32_t v) {
  put_le(buf_, v);
  return *this;
}
W& W::u64(uint64_t v) {
  put_le(buf_, v);
  return *this;
}
W& W::str(std::string_view text) {
  size_t n = util::utf8_cut(text, kMaxStr);
  put_le(buf_, static_cast<uint16_t>(n));
  buf_.insert(buf_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  return *this;
}
W& W::bytes(std::span<const uint8_t> b) {
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

Result<std::span<const uint8_t>> R::take(size_t n) {
  if (rest_.size() < n) return fail(ErrorKind::InvalidData, "truncated agent message");
  auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}
Result<uint8_t> R::u8() {
  auto b = take(1);
  if (!b) return fail(b.error());
  return (*b)[0];
}
Result<uint32_t> R::u32() {
  auto b = take(4);
  if (!b) return fail(b.error());
  return get_le<uint32_t>(*b);
}
Result<uint64_t> R::u64() {
  auto b = take(8);
  if (!b) return fail(b.error());
  return get_le<uint64_t>(*b);
}
Result<std::string> R::str() {
  auto c = take(2);
  if (!c) return fail(c.error());
  size_t n = get_le<uint16_t>(*c);
  if (n > kMaxStr) return fail(ErrorKind::InvalidData, "string too long");
  auto b = take(n);
  if (!b) return fail(b.error());
  return util::utf8_lossy(*b);
}

uint8_t error_code(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return 1;
    case ErrorKind::PermissionDenied: return 2;
    case ErrorKind::Unsupported: return 3;
    case ErrorKind::InvalidInput: return 4;
    case ErrorKind::UnexpectedEof: return 5;
    case ErrorKind::AlreadyExists: return 6;
    default: return 0;
  }
}

std::vector<uint8_t> error_answer(const Error& e) {
  W w;
  w.u8(1).u8(error_code(e.kind)).str(e.message);
  return w.take();
}

}  // namespace quorlin::net::agent
