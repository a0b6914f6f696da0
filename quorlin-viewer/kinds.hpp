// File kinds by extension, their read limits, and the size texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin_viewer {

// The last component of a path as text ("" for "/", "..", "a/.."); bytes
// that are not UTF-8 become U+FFFD.
std::string file_name(std::string_view path);

// The lower-cased part of the last component after its last dot; "" when
// there is none or the only dot starts the name.
std::string extension(std::string_view path);

// "Text", "Image", "Media", "Pdf", "Odf", "Document" or "Binary".
std::string_view kind_of(std::string_view ext);

// Bytes read into memory at most for a kind.
uint64_t read_limit(std::string_view kind);

// "{} bytes" below 1024, else "{:.1} {}" in KB, MB, GB or TB.
std::string size_text(uint64_t bytes);

// "{:.1} {}" for a limit (always at least one division).
std::string limit_text(uint64_t bytes);

}  // namespace quorlin_viewer
