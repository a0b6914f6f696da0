// Small text helpers that turn on-disk bytes into text, and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlin {

// A 16-byte identifier kept in its stored byte order.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  static Uuid from(std::span<const uint8_t> b);  // first 16 bytes; missing ones are 0
};

}  // namespace quorlin

namespace quorlin::util {

// "1023 B", "1.00 KB", ..., "16.00 EB".
std::string human_size(uint64_t bytes);

// The mixed-endian GUID form of GPT and Microsoft formats, upper case:
// "C12A7328-F81F-11D2-BA4B-00A0C93EC93B". Fewer than 16 bytes read as zeros
// in the missing places.
std::string guid_string(std::span<const uint8_t> b);

// The standard 8-4-4-4-12 lower-case form, bytes in stored order.
std::string uuid_string(const Uuid& u);

// Little-endian UTF-16 up to the first 0 unit; unpaired surrogates become
// U+FFFD; a trailing odd byte is ignored.
std::string utf16le_str(std::span<const uint8_t> b);

// True when all the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates).
bool valid_utf8(std::span<const uint8_t> b);
bool valid_utf8(std::string_view s);

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when
// s is empty or starts with a broken one.
size_t utf8_len(std::string_view s);

// UTF-8 up to the first 0 byte; invalid sequences become U+FFFD.
std::string utf8_str(std::span<const uint8_t> b);

// UTF-8 with each broken sequence replaced by one U+FFFD (NUL bytes kept).
std::string utf8_lossy(std::span<const uint8_t> b);

// The largest prefix length of `text` of at most `limit` bytes that does not
// cut a UTF-8 sequence.
size_t utf8_cut(std::string_view text, size_t limit);

// Number of Unicode characters of UTF-8 text (lead bytes counted).
size_t char_count(std::string_view s);

// A fixed-width field as Latin-1, without trailing 0x00 and 0x20 bytes.
std::string fixed_str(std::span<const uint8_t> b);

// Appends the UTF-8 form of a code point (U+FFFD for invalid ones).
void append_utf8(std::string& out, uint32_t cp);

// UTF-16 code units (host order) to UTF-8, unpaired surrogates as U+FFFD.
std::string utf16_to_utf8(std::span<const uint16_t> units);

// Fills the buffer from the system's random source; false when it failed.
bool os_random(std::span<uint8_t> buffer);

}  // namespace quorlin::util
