// Audio decoding to 32-bit float samples: the container library's
// decoders, then the audio elementary stream our own demultiplexers pull
// out of AVI and MPEG files; and conversion to another channel count and
// sample rate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin-viewer/media/av.hpp"

namespace quorlin_viewer::media {

// Gets interleaved samples of whole frames, the channel count (at least 1)
// and the sample rate; returns false to stop decoding.
using Sink = std::function<bool(std::span<const float> samples, unsigned channels, uint32_t rate)>;

struct DecodeContext {
  Sink sink;
  bool delivered = false;
  // Hands a chunk to the sink, marking the context as having delivered.
  bool give(std::span<const float> samples, unsigned channels, uint32_t rate) {
    delivered = true;
    return sink(samples, channels, rate);
  }
};

// Decodes the whole audio of the file; true when any chunk reached `sink`.
bool decode_path(const std::string& path, std::string_view ext, const Sink& sink);

// Decodes the default audio track of the source into the context's sink.
void decode(Source source, std::string_view hint, DecodeContext& ctx);

// AC-3 and E-AC-3 framing over a byte stream and its decoder.
class Ac3 {
 public:
  static std::optional<Ac3> make();
  // Frames and decodes the bytes (kept across calls); false when the sink
  // asked to stop.
  bool feed(std::span<const uint8_t> bytes, DecodeContext& ctx);

 private:
  std::vector<uint8_t> buffer_;
  Codec dec_;
  Packet pkt_;
  FramePtr frame_;
  std::vector<float> out_;
};

// Copies a decoded frame as interleaved floats into `out`; the channel
// count (at least 1).
unsigned interleave(const AVFrame* frame, std::vector<float>& out);

// Interleaved samples turned into `to_channels` at `to_rate`; none when the
// resampler fails.
std::optional<std::vector<float>> convert(std::span<const float> samples, unsigned from_channels, uint32_t from_rate,
                                          unsigned to_channels, uint32_t to_rate);

}  // namespace quorlin_viewer::media
