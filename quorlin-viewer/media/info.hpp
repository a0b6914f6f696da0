// The information lines of a media file: container, duration and one line
// per stream, from our own header readers (AVI, ASF, FLV, MPEG) or from the
// container library's probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin-viewer/media/bytes.hpp"

namespace quorlin_viewer::media {

using Lines = std::vector<std::pair<std::string, std::string>>;

// Describes the file from its first bytes (`head`, at most 4 MiB) and its
// last bytes (`tail`, at most 1 MiB); `fd` (owned; closed here) is read by
// the container library when no own reader matches. None when nothing
// recognises the file.
std::optional<Lines> info(int fd, Bytes head, Bytes tail, uint64_t size, std::string_view ext);

// "HH:MM:SS.mmm" (hours widen when needed); negative counts as 0.
std::string hms(double seconds);

// The name of a WAVE format tag ("PCM", "AC-3", ..., "format 0x1234").
std::string wave_format(uint16_t tag);

// The 33-bit presentation time stamp of the PES packet at `p`.
std::optional<uint64_t> pes_pts(Bytes bytes, size_t p);

// An MPEG stream's length in seconds from its first and last time stamps,
// or from an elementary stream's bit rate.
std::optional<double> mpeg_duration(Bytes head, Bytes tail, uint64_t size);

// The number stored under `key` in FLV script data (AMF0).
std::optional<double> amf_num(Bytes bytes, std::string_view key);

// Four bytes as text: lossy UTF-8, white space trimmed at both ends.
std::string fourcc_text(Bytes b, size_t at);

// Shortest decimal form of a number ("640", "29.97").
std::string shortest(double v);

// The container library's description of the file at `fd` (owned).
std::optional<Lines> container_info(int fd, std::string_view ext);

}  // namespace quorlin_viewer::media
