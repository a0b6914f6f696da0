// 8-bit and double-byte text of the older formats: Windows code pages by
// their WHATWG Encoding Standard label, and UTF-16LE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorlin_viewer::office {

// The WHATWG label of a Windows code page (windows-1252 for unknown ones).
std::string_view codepage_label(int64_t cp);

// A decoder of one label; malformed sequences become U+FFFD, no byte-order
// mark is looked at. Unknown labels decode as windows-1252.
class Decoder {
 public:
  explicit Decoder(std::string_view label = "windows-1252");
  std::string decode(std::span<const uint8_t> bytes) const;
  std::string_view label() const { return label_; }

 private:
  std::string label_;
  std::string iconv_name_;
  bool single_byte_ = true;
};

Decoder codepage(int64_t cp);
std::string decode_codepage(int64_t cp, std::span<const uint8_t> bytes);
// UTF-16LE code units (an odd last byte ignored), lone surrogates U+FFFD.
std::string utf16le(std::span<const uint8_t> bytes);

}  // namespace quorlin_viewer::office
