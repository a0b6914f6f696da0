// ASF files: the container library reads them and decodes their Windows
// Media Video into 4:2:0 pictures, handed on as packets of planes.
#include <cstring>

#include "quorlin-viewer/media/av.hpp"
#include "quorlin-viewer/video/source.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace quorlin_viewer::video {

namespace {

// Appends the value with its lowest byte first: 640 becomes 80 02 00 00.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies w bytes of each row and steps by the stride, which drops the padding the decoder may
// leave at row ends.
void put_plane(std::vector<uint8_t>& out, const uint8_t* p, int stride, size_t w, size_t h) {
  for (size_t y = 0; y < h; ++y) out.insert(out.end(), p + y * size_t(stride), p + y * size_t(stride) + w);
}

// Pulls compressed packets from the container, feeds those of one stream to the decoder and
// returns each decoded picture as a Pkt. The packet and frame are reused between calls.
class Asf : public Demux {
 public:
  Asf(media::Input in, int index, media::Codec dec)
      : in_(std::move(in)), index_(index), dec_(std::move(dec)), pkt_(av_packet_alloc()), frame_(av_frame_alloc()) {}

  std::optional<Pkt> next() override {
    if (!pkt_ || !frame_) return std::nullopt;
    // Counts only refused packets and unusable pictures, so packets of other streams may be
    // skipped without limit, while a badly damaged file ends after 1000 errors within one call.
    for (int errors = 0; errors < 1000;) {
      int got = avcodec_receive_frame(dec_.get(), frame_.get());
      if (got >= 0) {
        // The planes are copied out before the frame is released.
        auto p = planes();
        av_frame_unref(frame_.get());
        if (p) return p;
        ++errors;
        continue;
      }
      // Reached when the decoder gave no picture. Once input has ended, the flush lets the
      // remaining pictures out first, and then this ends the stream.
      if (got == AVERROR_EOF || ended_) return std::nullopt;
      if (av_read_frame(in_.get(), pkt_.get()) < 0) {
        ended_ = true;
        avcodec_send_packet(dec_.get(), nullptr);  // flush what the decoder holds
        continue;
      }
      if (pkt_->stream_index == index_ && avcodec_send_packet(dec_.get(), pkt_.get()) < 0) ++errors;
      av_packet_unref(pkt_.get());
    }
    return std::nullopt;
  }

  bool seek(double) override { return false; }

 private:
  std::optional<Pkt> planes() {
    const AVFrame* f = frame_.get();
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return std::nullopt;
    if (f->width <= 0 || f->height <= 0) return std::nullopt;
    size_t w = size_t(f->width), h = size_t(f->height);
    Pkt p;
    // Width and height take 8 bytes, then come the full luma plane and two quarter-size chroma
    // planes: 640 × 480 needs 8 + 460,800 bytes.
    p.data.reserve(8 + w * h * 3 / 2);
    put32(p.data, uint32_t(w));
    put32(p.data, uint32_t(h));
    put_plane(p.data, f->data[0], f->linesize[0], w, h);
    put_plane(p.data, f->data[1], f->linesize[1], w / 2, h / 2);
    put_plane(p.data, f->data[2], f->linesize[2], w / 2, h / 2);
    AVRational tb = in_->streams[index_]->time_base;
    int64_t ts = f->best_effort_timestamp;
    // A picture without a timestamp keeps the default pts of Pkt.
    if (ts != AV_NOPTS_VALUE && tb.den != 0) {
      // Whole milliseconds, as the ASF reader keeps them.
      p.pts = double(av_rescale_q(ts, tb, AVRational{1, 1000})) / 1000.0;
    }
    return p;
  }

  media::Input in_;
  int index_;
  media::Codec dec_;
  media::Packet pkt_;
  media::FramePtr frame_;
  bool ended_ = false;
};

}  // namespace

std::optional<Source> asf_open(const std::string& path) {
  int fd = media::open_file(path);
  if (fd < 0) return std::nullopt;
  media::Input in = media::open(media::Source{fd, {}}, "asf", true);
  if (!in) return std::nullopt;
  int idx = av_find_best_stream(in.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (idx < 0) return std::nullopt;
  media::Codec dec = media::open_decoder(in->streams[idx]->codecpar);
  if (!dec) return std::nullopt;
  Source src;
  src.width = static_cast<uint32_t>(std::max(0, in->streams[idx]->codecpar->width));
  src.height = static_cast<uint32_t>(std::max(0, in->streams[idx]->codecpar->height));
  src.fps = 25.0;
  if (in->duration != AV_NOPTS_VALUE && in->duration > 0) {
    // The container counts in microseconds; 12,345,678 is rounded to 12,346 ms and gives 12.346 s.
    src.duration = double(av_rescale(in->duration, 1000, AV_TIME_BASE)) / 1000.0;
  }
  src.codec = Codec::Planar;
  // Comes last because `in` is moved away here, and the size and duration above are read from it.
  src.demux = std::make_unique<Asf>(std::move(in), idx, std::move(dec));
  return src;
}

}  // namespace quorlin_viewer::video
