// The container library over descriptors and memory.
#include "quorlin-viewer/media/av.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quorlin_viewer::media {

// Lets libavformat read from an owned descriptor or a byte vector through custom callbacks. `open`
// puts the source into a heap-allocated `State`, hands its address to an AVIOContext of this
// buffer size, and probes the container; `read_cb` and `seek_cb` then serve the library from
// `State::pos`. The format context uses that state until it is closed, so `Input` closes it first
// and frees the state after. `open_decoder` stands apart and needs only a stream's parameters.
constexpr int kBuffer = 64 * 1024;

struct Input::State {
  Source src;
  int64_t pos = 0;
  AVIOContext* io = nullptr;
  ~State() {
    if (io) {
      // The library may have replaced the buffer it was given, so the one to free is the context's
      // current one; `avio_context_free` does not free it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (src.fd >= 0) ::close(src.fd);
  }
};

namespace {

int read_cb(void* opaque, uint8_t* buf, int size) {
  auto* s = static_cast<Input::State*>(opaque);
  if (s->src.fd >= 0) {
    ssize_t got;
    do {
      // `pread` leaves the descriptor's own offset alone, so the `lseek` in `size_of` cannot
      // disturb reading.
      got = ::pread(s->src.fd, buf, static_cast<size_t>(size), s->pos);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(EIO);
    if (got == 0) return AVERROR_EOF;
    s->pos += got;
    return static_cast<int>(got);
  }
  auto total = static_cast<int64_t>(s->src.bytes.size());
  if (s->pos >= total) return AVERROR_EOF;
  int n = static_cast<int>(std::min<int64_t>(size, total - s->pos));
  std::memcpy(buf, s->src.bytes.data() + s->pos, static_cast<size_t>(n));
  s->pos += n;
  return n;
}

int64_t size_of(const Input::State* s) {
  if (s->src.fd < 0) return static_cast<int64_t>(s->src.bytes.size());
  off_t end = ::lseek(s->src.fd, 0, SEEK_END);
  return end < 0 ? -1 : end;
}

int64_t seek_cb(void* opaque, int64_t offset, int whence) {
  auto* s = static_cast<Input::State*>(opaque);
  int64_t size = size_of(s);
  // A size query moves nothing; -1 tells the library that the size is unknown.
  if (whence & AVSEEK_SIZE) return size;
  int64_t to;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: to = offset; break;
    case SEEK_CUR: to = s->pos + offset; break;
    case SEEK_END:
      if (size < 0) return -1;
      to = size + offset;
      break;
    default: return -1;
  }
  if (to < 0) return -1;
  s->pos = to;
  return to;
}

}  // namespace

// Moving keeps the `State` at its heap address, so the pointer held by the I/O callbacks stays
// valid.
Input::Input(Input&& o) noexcept : fmt_(o.fmt_), state_(std::move(o.state_)) { o.fmt_ = nullptr; }
Input& Input::operator=(Input&& o) noexcept {
  if (this != &o) {
    // Has to come before `state_` is replaced, because the old format context still refers to the
    // old state's I/O context.
    if (fmt_) avformat_close_input(&fmt_);
    fmt_ = o.fmt_;
    o.fmt_ = nullptr;
    state_ = std::move(o.state_);
  }
  return *this;
}
Input::~Input() {
  if (fmt_) avformat_close_input(&fmt_);
}

// On each early return `in` is destroyed, which closes the descriptor, so the source is used up
// even when opening fails.
Input open(Source source, std::string_view hint, bool stream_info) {
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  in.state_ = std::make_unique<Input::State>();
  in.state_->src = std::move(source);
  auto* buf = static_cast<uint8_t*>(av_malloc(kBuffer));
  if (!buf) return {};
  in.state_->io = avio_alloc_context(buf, kBuffer, 0, in.state_.get(), read_cb, nullptr, seek_cb);
  // Until the I/O context exists nothing else owns `buf`, hence the separate free.
  if (!in.state_->io) {
    av_free(buf);
    return {};
  }
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return {};
  fmt->pb = in.state_->io;
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  std::string url = "input." + std::string(hint);
  if (avformat_open_input(&fmt, url.c_str(), nullptr, nullptr) < 0) return {};  // frees fmt
  in.fmt_ = fmt;
  if (stream_info && avformat_find_stream_info(fmt, nullptr) < 0) return {};
  return in;
}

int open_file(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

Codec open_decoder(const AVCodecParameters* par) {
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) return {};
  Codec c(avcodec_alloc_context3(dec));
  if (!c || avcodec_parameters_to_context(c.get(), par) < 0) return {};
  c->thread_count = 1;
  if (avcodec_open2(c.get(), dec, nullptr) < 0) return {};
  return c;
}

}  // namespace quorlin_viewer::media
