// The one gate for document pictures: raster formats the image loaders can
// show pass as they are, Windows metafiles are rendered to PNG first.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

// Program-wide picture numbers, never reused.
extern std::atomic<uint64_t> NEXT_PIC;

std::optional<Pic> pic(std::vector<uint8_t> bytes);
// Leading bytes of a raster format the page can show.
bool is_raster(std::span<const uint8_t> bytes);

namespace metafile {
bool is_metafile(std::span<const uint8_t> bytes);
// Renders a WMF or EMF (at most 2048 pixels on its longer side) in a child
// process; the PNG bytes, or none.
std::optional<std::vector<uint8_t>> to_png(std::span<const uint8_t> bytes);
// The same in this process (for the fuzz harness and the child).
std::optional<std::vector<uint8_t>> to_png_here(std::span<const uint8_t> bytes);
}  // namespace metafile

}  // namespace quorlin_viewer::office
