// Containers read by the container library (MP4, Matroska, FLV, ...):
// the first video track's packets, rewritten to Annex B for H.264 and
// HEVC; and ASF, whose video the library also decodes into planar
// pictures.
#include <cmath>

#include "quorlin-viewer/media/av.hpp"
#include "quorlin-viewer/media/bytes.hpp"
#include "quorlin-viewer/video/source.hpp"

namespace quorlin_viewer::video {

namespace {

void put_start(std::vector<uint8_t>& out) { out.insert(out.end(), {0, 0, 0, 1}); }

double seconds(int64_t ts, AVRational tb) { return double(ts) * av_q2d(tb); }

class Sym : public Demux {
 public:
  Sym(media::Input in, int index, unsigned prefix) : in_(std::move(in)), index_(index), prefix_(prefix) {}

  std::optional<Pkt> next() override {
    media::Packet pkt(av_packet_alloc());
    if (!pkt) return std::nullopt;
    while (av_read_frame(in_.get(), pkt.get()) >= 0) {
      if (pkt->stream_index != index_) {
        av_packet_unref(pkt.get());
        continue;
      }
      Pkt p;
      std::span<const uint8_t> d(pkt->data, static_cast<size_t>(pkt->size));
      if (prefix_) {
        for (size_t at = 0; at + prefix_ <= d.size();) {
          uint64_t n = media::be(d, at, prefix_);
          if (n > d.size() - at - prefix_) break;
          put_start(p.data);
          p.data.insert(p.data.end(), d.begin() + static_cast<ptrdiff_t>(at + prefix_),
                        d.begin() + static_cast<ptrdiff_t>(at + prefix_ + n));
          at += prefix_ + n;
        }
      } else {
        p.data.assign(d.begin(), d.end());
      }
      AVRational tb = in_->streams[index_]->time_base;
      int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (tb.den != 0 && ts != AV_NOPTS_VALUE) p.pts = seconds(ts, tb);
      return p;
    }
    return std::nullopt;
  }

  bool seek(double t) override {
    if (std::isnan(t) || t < 0) t = 0;
    if (std::isinf(t)) return false;
    AVRational tb = in_->streams[index_]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return false;
    double ts = t / av_q2d(tb);
    if (ts > 9.0e18) return false;
    return av_seek_frame(in_.get(), index_, static_cast<int64_t>(ts), AVSEEK_FLAG_BACKWARD) >= 0;
  }

 private:
  media::Input in_;
  int index_;
  unsigned prefix_;
};

std::optional<std::pair<Codec, uint8_t>> codec_of(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MSMPEG4V1: return std::pair{Codec::MsMpeg4, uint8_t{1}};
    case AV_CODEC_ID_MSMPEG4V2: return std::pair{Codec::MsMpeg4, uint8_t{2}};
    case AV_CODEC_ID_MSMPEG4V3: return std::pair{Codec::MsMpeg4, uint8_t{3}};
    case AV_CODEC_ID_WMV1:
    case AV_CODEC_ID_WMV2: return std::pair{Codec::Wmv, uint8_t{2}};
    case AV_CODEC_ID_WMV3: return std::pair{Codec::Wmv, uint8_t{3}};
    case AV_CODEC_ID_VC1: return std::pair{Codec::Wmv, uint8_t{4}};
    case AV_CODEC_ID_MJPEG: return std::pair{Codec::Mjpeg, uint8_t{0}};
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO: return std::pair{Codec::Mpeg12, uint8_t{0}};
    case AV_CODEC_ID_MPEG4: return std::pair{Codec::Mpeg4, uint8_t{0}};
    case AV_CODEC_ID_H264: return std::pair{Codec::H264, uint8_t{0}};
    case AV_CODEC_ID_HEVC: return std::pair{Codec::Hevc, uint8_t{0}};
    case AV_CODEC_ID_VP8: return std::pair{Codec::Vp8, uint8_t{0}};
    case AV_CODEC_ID_VP9: return std::pair{Codec::Vp9, uint8_t{0}};
    default: return std::nullopt;
  }
}

// The first video track. A cover picture (an MP3's APIC frame, an MP4's
// covr atom) is a still the reader lists as a one-frame video track with
// the attached-picture mark: it is no video, and playing it would hide the
// audio file's information and waveform behind a picture area.
int first_video(const media::Input& in) {
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> avcc_params(std::span<const uint8_t> r) {
  if (r.size() < 6) return std::nullopt;
  std::vector<uint8_t> out;
  size_t at = 6;
  auto sets = [&](unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (!media::has(r, at, 2)) return false;
      size_t n = media::be(r, at, 2);
      if (!media::has(r, at + 2, n)) return false;
      put_start(out);
      out.insert(out.end(), r.begin() + static_cast<ptrdiff_t>(at + 2), r.begin() + static_cast<ptrdiff_t>(at + 2 + n));
      at += 2 + n;
    }
    return true;
  };
  if (!sets(r[5] & 0x1F)) return std::nullopt;
  if (!media::has(r, at, 1)) return std::nullopt;
  unsigned pps = r[at++];
  if (!sets(pps)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> hvcc_params(std::span<const uint8_t> r) {
  if (r.size() < 23) return std::nullopt;
  std::vector<uint8_t> out;
  size_t at = 23;
  for (unsigned a = 0; a < r[22]; ++a) {
    if (!media::has(r, at, 3)) return std::nullopt;
    size_t count = media::be(r, at + 1, 2);
    at += 3;
    for (size_t u = 0; u < count; ++u) {
      if (!media::has(r, at, 2)) return std::nullopt;
      size_t n = media::be(r, at, 2);
      if (!media::has(r, at + 2, n)) return std::nullopt;
      put_start(out);
      out.insert(out.end(), r.begin() + static_cast<ptrdiff_t>(at + 2), r.begin() + static_cast<ptrdiff_t>(at + 2 + n));
      at += 2 + n;
    }
  }
  return out;
}

std::optional<Source> sym_open(const std::string& path, std::string_view ext) {
  int fd = media::open_file(path);
  if (fd < 0) return std::nullopt;
  media::Input in = media::open(media::Source{fd, {}}, ext, false);
  if (!in) return std::nullopt;
  int idx = first_video(in);
  if (idx < 0) return std::nullopt;
  const AVStream* st = in->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  auto known = codec_of(par->codec_id);
  if (!known) return std::nullopt;
  Source src;
  src.codec = known->first;
  src.version = known->second;
  std::span<const uint8_t> extra(par->extradata, par->extradata ? static_cast<size_t>(par->extradata_size) : 0);
  unsigned prefix = 0;
  if (src.codec == Codec::H264 && !extra.empty() && extra[0] == 1) {
    src.config = avcc_params(extra).value_or(std::vector<uint8_t>{});
    prefix = extra.size() < 5 ? 4 : (extra[4] & 3) + 1;
  } else if (src.codec == Codec::Hevc && !extra.empty() && extra[0] == 1) {
    src.config = hvcc_params(extra).value_or(std::vector<uint8_t>{});
    prefix = extra.size() <= 21 ? 4 : (extra[21] & 3) + 1;
  } else {
    src.config.assign(extra.begin(), extra.end());
  }
  src.width = static_cast<uint32_t>(std::max(0, par->width));
  src.height = static_cast<uint32_t>(std::max(0, par->height));
  src.fps = 25.0;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den != 0) {
    src.duration = seconds(st->duration, st->time_base);
  } else if (in->duration != AV_NOPTS_VALUE && in->duration > 0) {
    src.duration = double(in->duration) / AV_TIME_BASE;  // containers with one length for the file
  }
  src.demux = std::make_unique<Sym>(std::move(in), idx, prefix);
  return src;
}

}  // namespace quorlin_viewer::video
