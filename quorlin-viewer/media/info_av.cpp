// Information lines of the containers our own readers leave to the
// container library (MP4, Matroska, Ogg, WAVE, FLAC, MP3, AAC, ...).
#include <cmath>

#include <fmt/format.h>

#include "quorlin-viewer/media/av.hpp"
#include "quorlin-viewer/media/info.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace quorlin_viewer::media {
namespace {

// Describes a file through the container library, for formats the header readers do not match.
// container_info opens the descriptor, writes the format line, then adds one line per stream with
// a known codec while tracking the longest stream. That length, or the container's own if no
// stream has one, becomes the duration line.
std::string video_name(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264: return "H.264/AVC";
    case AV_CODEC_ID_HEVC: return "H.265/HEVC";
    case AV_CODEC_ID_VVC: return "H.266/VVC";
    case AV_CODEC_ID_MPEG4: return "MPEG-4 Part 2";
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG-2";
    case AV_CODEC_ID_MPEG1VIDEO: return "MPEG-1";
    case AV_CODEC_ID_H263: return "H.263";
    case AV_CODEC_ID_VP8: return "VP8";
    case AV_CODEC_ID_VP9: return "VP9";
    case AV_CODEC_ID_AV1: return "AV1";
    case AV_CODEC_ID_THEORA: return "Theora";
    case AV_CODEC_ID_MJPEG: return "Motion JPEG";
    case AV_CODEC_ID_WMV3: return "WMV3";
    case AV_CODEC_ID_VC1: return "VC-1";
    default: return avcodec_get_name(id);
  }
}

// Positioned, discrete and ambisonic layouts all count their channels.
int channel_count(const AVChannelLayout& l) {
  if (l.order == AV_CHANNEL_ORDER_AMBISONIC && l.nb_channels > 0) {
    // Only the channels of the full ambisonic order count: 4 channels give order 1 and 4, and 6
    // channels (4 plus a stereo pair) also give floor(2.45) - 1 = 1 and 4.
    int order = static_cast<int>(std::floor(std::sqrt(double(l.nb_channels)))) - 1;
    return (order + 1) * (order + 1);
  }
  return l.nb_channels;
}

double stream_seconds(const AVStream* st) {
  // 0 stands for an unknown length and cannot win the maximum in container_info. The denominator
  // is tested because av_q2d divides by it.
  if (st->duration == AV_NOPTS_VALUE || st->duration <= 0 || st->time_base.den == 0) return 0;
  return double(st->duration) * av_q2d(st->time_base);
}

}  // namespace

std::optional<Lines> container_info(int fd, std::string_view ext) {
  Input in = open(Source{fd, {}}, ext, true);
  if (!in) return std::nullopt;
  Lines out{{"Format", in->iformat->long_name ? in->iformat->long_name : in->iformat->name}};
  double longest = 0;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVStream* st = in->streams[i];
    const AVCodecParameters* p = st->codecpar;
    // Streams without a codec get no line and do not count towards the duration.
    if (!p || p->codec_id == AV_CODEC_ID_NONE) continue;
    longest = std::max(longest, stream_seconds(st));
    if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
      const AVCodec* dec = avcodec_find_decoder(p->codec_id);
      std::string v = dec && dec->long_name ? dec->long_name : avcodec_get_name(p->codec_id);
      if (p->sample_rate > 0) v += fmt::format(", {} Hz", p->sample_rate);
      if (int ch = channel_count(p->ch_layout); ch > 0) v += fmt::format(", {} ch", ch);
      // The raw sample depth is preferred where it is set; otherwise the depth of the coded
      // samples is shown, and with neither the part is left out.
      int bits = p->bits_per_raw_sample > 0 ? p->bits_per_raw_sample : p->bits_per_coded_sample;
      if (bits > 0) v += fmt::format(", {} bit", bits);
      out.emplace_back(fmt::format("Audio #{}", st->index), std::move(v));
    } else if (p->codec_type == AVMEDIA_TYPE_VIDEO) {
      std::string v = video_name(p->codec_id);
      if (p->width > 0 && p->height > 0) v += fmt::format(", {}x{}", p->width, p->height);
      out.emplace_back(fmt::format("Video #{}", st->index), std::move(v));
    } else {
      const AVDictionaryEntry* lang = av_dict_get(st->metadata, "language", nullptr, 0);
      // Without a language tag the value is empty, but the line still shows that the stream
      // exists.
      out.emplace_back(fmt::format("Subtitle #{}", st->index), lang ? lang->value : "");
    }
  }
  // Containers that keep one length for the file (Matroska, WebM) and none
  // per track are described by that.
  if (longest <= 0 && in->duration != AV_NOPTS_VALUE && in->duration > 0) longest = double(in->duration) / AV_TIME_BASE;
  // Inserted second, behind the format line, because the length is known only after the loop.
  if (longest > 0) out.insert(out.begin() + 1, {"Duration", hms(longest)});
  return out;
}

}  // namespace quorlin_viewer::media
