// Turning a path into the current preview.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quorlin-viewer/content.hpp"

namespace quorlin_viewer {

// Reads the file's kind's worth of bytes and makes its preview; every
// problem becomes a message preview.
Content load(ui::Ctx& ctx, const std::string& path);

// The last n bytes of a file (all of a shorter one), or the system's error.
std::expected<std::vector<uint8_t>, std::string> read_tail(const std::string& path, uint64_t n);

}  // namespace quorlin_viewer
