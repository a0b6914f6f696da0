// Little-endian integers of the binary formats, 0 where the bytes end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorlin_viewer::office {

inline uint16_t le16(std::span<const uint8_t> b, size_t at) {
  return at + 2 <= b.size() && at + 2 > at ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return at + 4 <= b.size() && at + 4 > at
             ? static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24))
             : 0;
}

}  // namespace quorlin_viewer::office
