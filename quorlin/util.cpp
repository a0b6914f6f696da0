#include "quorlin/util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace quorlin {

Uuid Uuid::from(std::span<const uint8_t> b) {
  Uuid u;
  for (size_t i = 0; i < 16 && i < b.size(); ++i) u.bytes[i] = b[i];
  return u;
}

}  // namespace quorlin

namespace quorlin::util {

std::string human_size(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double x = static_cast<double>(n) / 1024.0;
  int idx = 1;
  while (x >= 1024.0 && idx < 8) {
    x /= 1024.0;
    ++idx;
  }
  return fmt::format("{:.2f} {}", x, kUnits[idx]);
}

std::string guid_string(std::span<const uint8_t> in) {
  uint8_t b[16] = {};
  for (size_t i = 0; i < 16 && i < in.size(); ++i) b[i] = in[i];
  uint32_t d1 = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  uint16_t d2 = uint16_t(b[4] | b[5] << 8);
  uint16_t d3 = uint16_t(b[6] | b[7] << 8);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", d1, d2, d3, b[8],
                     b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string uuid_string(const Uuid& u) {
  const auto& b = u.bytes;
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_to_utf8(std::span<const uint16_t> u) {
  std::string out;
  out.reserve(u.size());
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

std::string utf16le_str(std::span<const uint8_t> b) {
  std::vector<uint16_t> units;
  units.reserve(b.size() / 2);
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint16_t v = uint16_t(b[i] | b[i + 1] << 8);
    if (v == 0) break;
    units.push_back(v);
  }
  return utf16_to_utf8(units);
}

namespace {

// The length of the valid UTF-8 sequence at b[i] (i < n), or (0, the bytes
// a broken sequence spans: its lead byte and the continuation bytes that
// could still have completed it). Overlong forms and surrogates are invalid.
std::pair<size_t, size_t> utf8_seq(std::span<const uint8_t> b, size_t i, size_t n) {
  const uint8_t c = b[i];
  if (c < 0x80) return {1, 1};
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  if (len == 0) return {0, 1};
  for (size_t j = 1; j < len; ++j) {
    if (i + j >= n) return {0, j};
    const uint8_t d = b[i + j];
    if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) return {0, j};
  }
  return {len, len};
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

size_t utf8_len(std::string_view s) {
  if (s.empty()) return 0;
  return utf8_seq(bytes_of(s), 0, s.size()).first;
}

bool valid_utf8(std::span<const uint8_t> b) {
  for (size_t i = 0; i < b.size();) {
    auto [len, span] = utf8_seq(b, i, b.size());
    if (len == 0) return false;
    i += span;
  }
  return true;
}

bool valid_utf8(std::string_view s) { return valid_utf8(bytes_of(s)); }

std::string utf8_lossy(std::span<const uint8_t> b) {
  const size_t n = b.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII (most names) are copied whole.
    size_t ascii = i;
    while (ascii < n && b[ascii] < 0x80) ++ascii;
    out.append(reinterpret_cast<const char*>(b.data() + i), ascii - i);
    i = ascii;
    if (i == n) break;
    auto [len, span] = utf8_seq(b, i, n);
    if (len == 0) {
      // A broken sequence is one U+FFFD.
      out += "\xEF\xBF\xBD";
      i += span;
      continue;
    }
    out.append(reinterpret_cast<const char*>(&b[i]), len);
    i += len;
  }
  return out;
}

std::string utf8_str(std::span<const uint8_t> b) {
  const void* nul = b.empty() ? nullptr : std::memchr(b.data(), 0, b.size());
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - b.data()) : b.size();
  return utf8_lossy(b.first(n));
}

size_t utf8_cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t n = limit;
  // Back up over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::string fixed_str(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n > 0 && (b[n - 1] == 0x00 || b[n - 1] == 0x20)) --n;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) append_utf8(out, b[i]);
  return out;
}

bool os_random(std::span<uint8_t> buffer) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < buffer.size()) {
    ssize_t r = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { ok = false; break; }
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return ok;
}

}  // namespace quorlin::util
