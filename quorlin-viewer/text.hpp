// Text encodings of the text preview and the rows of the hex dump.
#pragma once

#include "ui/utf.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlin_viewer {

// The encodings a text preview can be shown in; detection yields the first
// four, the two Windows code pages are reached through the chooser.
enum class Enc : uint8_t { Utf8, Utf16Le, Utf16Be, Latin1, Windows1251, Windows1252 };

inline constexpr std::array<Enc, 6> ALL_ENCODINGS{Enc::Utf8,   Enc::Utf16Le,     Enc::Utf16Be,
                                                  Enc::Latin1, Enc::Windows1251, Enc::Windows1252};

// The fixed, untranslated label of an encoding ("UTF-8", "Latin-1", ...).
std::string_view label(Enc e);

namespace enc {
// Byte-order marks, then the share of zero bytes among the first 4096
// bytes, then UTF-8 validity of the whole sequence.
Enc detect(std::span<const uint8_t> bytes);
// Decodes to UTF-8 text; invalid input becomes U+FFFD, never an error.
std::string decode(Enc e, std::span<const uint8_t> bytes);
}  // namespace enc

// The window programs' UTF-8 helpers: validity, and invalid sequences
// replaced by U+FFFD (one per maximal invalid subpart).
using quorlin_ui::append_utf8;
using quorlin_ui::lossy_utf8;
using quorlin_ui::valid_utf8;

// One hex dump row: offset (8+ upper-case digits), 16 byte columns with an
// extra space after the eighth, and the printable characters between bars.
std::string hex_line(uint64_t offset, std::span<const uint8_t> bytes);

}  // namespace quorlin_viewer
