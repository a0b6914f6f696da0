// Camera-raw files through LibRaw: the embedded picture when it is large
// enough, else the developed sensor data, turned as the file says.
#pragma once

#include <optional>
#include <span>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::raw {

// Decodes in this process (the fuzz harness and the isolated decode).
std::optional<Picture> decode(std::span<const uint8_t> bytes);

// The same in a child process with the picture limits.
std::optional<Picture> decode_isolated(std::span<const uint8_t> bytes);

// LibRaw's flip code (bit 1 mirror left-right, bit 2 mirror top-bottom,
// bit 4 swap the axes) as the EXIF orientation value it was read from.
int exif_orientation(int flip);

}  // namespace quorlin_viewer::raw
