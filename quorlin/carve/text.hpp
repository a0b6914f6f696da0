// Text detection: how many leading bytes of a buffer are text, in an 8-bit
// encoding or UTF-16LE, and what kind of text it begins with.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace quorlin::recover::text {

// Text-kind codes (four characters read big-endian).
inline constexpr uint32_t kPlain = 0, kUtf8Bom = 1, kBinary = 2;
inline constexpr uint32_t kXml = 0x00584D4C, kHtml = 0x48544D4C, kXsl = 0x5F58534C, kXsd = 0x5F585344,
                          kRtf = 0x00525446, kRc = 0x455F5243, kCSource = 0x43455F43, kMail = 0x50555246,
                          kXcode = 0x50524F4A, kLua = 0x5F4C5541, kShell = 0x52495054, kSolution = 0x00534C4E;

// What one text carries from call to call; a fresh text is all zero.
struct TextState {
  uint64_t size_hint = 0;
  uint64_t end = 0;
  uint32_t kind = 0;
  uint32_t last_unit = 0;
  bool started = false;
  // The text declares an 8-bit or multi-byte encoding other than UTF-8
  // (an XML declaration's encoding="GBK", "windows-1251"...).
  bool code_page = false;
};

using Stats = std::array<uint32_t, 12>;

// The number of leading bytes accepted as text (0: none).
uint64_t is_text(bool utf16, std::span<const uint8_t> bytes, uint64_t length, TextState& state);
// Bit 31: UTF-16; bits 0-30: the text size in bytes; 0 when not text.
uint32_t fast_check_text_size(std::span<const uint8_t> bytes, uint64_t length);
// The kind a text's first bytes show, or 0.
uint32_t detect(std::span<const uint8_t> bytes, uint64_t avail, uint64_t n, uint32_t prev, uint32_t kind);
uint32_t tail(std::span<const uint8_t> bytes, uint64_t avail, uint64_t n, uint32_t prev, uint32_t kind, uint32_t first4,
              bool later, bool mid_line);
uint32_t script(std::span<const uint8_t> bytes, uint64_t avail, uint64_t n, uint32_t prev, uint32_t kind);
// (text weight, binary weight) of statistic k; (0, 0) for other numbers.
std::pair<uint16_t, uint16_t> ratio(uint32_t k, const Stats& s);
// Fills S7 to S11.
void collect_ext(std::span<const uint32_t> units, bool utf16, Stats& s);

}  // namespace quorlin::recover::text
