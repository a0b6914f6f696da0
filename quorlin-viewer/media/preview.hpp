// The media preview: what loading makes of an audio or video file, and the
// page that shows it.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "quorlin-viewer/content.hpp"

namespace quorlin_viewer::media {

// Information lines, the waveform cell (its thread started) and a playing
// player; none with `err` set when the file cannot be opened again.
std::optional<Media> preview(const std::string& path, const std::string& ext, std::span<const uint8_t> head, int& err);

// Draws the media page in the available region (window thread, every frame).
void page(ui::Ctx& ctx, Media& m);

}  // namespace quorlin_viewer::media
