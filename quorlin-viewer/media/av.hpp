// The container library (FFmpeg's libavformat) over a file descriptor or
// bytes in memory: a reader with a 64 KiB buffer, probed with the
// extension as a hint, owned by one handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace quorlin_viewer::media {

// Where the bytes come from: an open file (owned, closed with the reader)
// or bytes in memory (owned).
struct Source {
  int fd = -1;
  std::vector<uint8_t> bytes;
};

class Input {
 public:
  Input() = default;
  Input(Input&&) noexcept;
  Input& operator=(Input&&) noexcept;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  AVFormatContext* get() const { return fmt_; }
  AVFormatContext* operator->() const { return fmt_; }
  explicit operator bool() const { return fmt_ != nullptr; }

  struct State;

 private:
  friend Input open(Source source, std::string_view hint, bool stream_info);
  AVFormatContext* fmt_ = nullptr;
  std::unique_ptr<State> state_;
};

// Probes the source; an empty handle when no container reader takes it.
// `stream_info` also lets the library read a few packets to learn what
// the headers leave out (sample rates of raw streams and the like).
Input open(Source source, std::string_view hint, bool stream_info);

// Opens `path` read-only; -1 when it cannot be opened.
int open_file(const std::string& path);

// A packet or frame owned by a handle.
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;

// A decoder for the codec parameters (default options); none on failure.
Codec open_decoder(const AVCodecParameters* par);

}  // namespace quorlin_viewer::media
