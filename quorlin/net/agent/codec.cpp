#include <cstring>

#include "quorlin/net/agent.hpp"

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

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t seq_len(std::span<const uint8_t> s) {
  uint8_t c = s[0];
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Bytes of the maximal invalid prefix to replace by one U+FFFD: the lead
// byte and the continuation bytes that could still have completed it.
size_t bad_len(std::span<const uint8_t> s) {
  uint8_t c = s[0];
  size_t want = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  size_t i = 1;
  while (i < want && i < s.size() && (s[i] & 0xC0) == 0x80) {
    // Stop where the sequence can no longer become valid.
    if (i == 1) {
      uint8_t d = s[1];
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F) ||
          c < 0xC2 || c > 0xF4)
        break;
    }
    ++i;
  }
  return i;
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
  size_t n = utf8_cut(text, kMaxStr);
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
  return utf8_lossy(*b);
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

size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // Back up over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string utf8_lossy(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = seq_len(s);
    if (n) {
      out.append(reinterpret_cast<const char*>(s.data()), n);
    } else {
      n = bad_len(s);
      out += "\xEF\xBF\xBD";
    }
    s = s.subspan(n);
  }
  return out;
}

}  // namespace quorlin::net::agent
