// The whole audio elementary stream of an AVI or MPEG file (or a raw AC-3
// file as it is), for the audio decoding.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin_viewer::video {

// The audio bytes and their format: "ac3", "mp3", "aac" or "wav".
std::optional<std::pair<std::vector<uint8_t>, std::string>> audio_es(const std::string& path);

}  // namespace quorlin_viewer::video
