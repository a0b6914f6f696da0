// Audio decoding through the container library, with the elementary
// stream of our own demultiplexers as the last resort.
#include "quorlin-viewer/media/decode.hpp"

#include <cmath>

#include "quorlin-viewer/video/audio_es.hpp"

extern "C" {
#include <libavcodec/ac3_parser.h>
}

namespace quorlin_viewer::media {

// Turns audio into interleaved float chunks and pushes them to a sink. decode_path first runs
// decode on the file itself and goes to the demultiplexed elementary stream only when the sink got
// nothing. Both decode and Ac3::feed pass each decoded frame through interleave into a reused
// vector, then to DecodeContext::give. The context sets delivered on the first chunk, and a false
// return from the sink unwinds the loops at once.
unsigned interleave(const AVFrame* f, std::vector<float>& out) {
  int ch = std::max(1, f->ch_layout.nb_channels);
  auto fmt = static_cast<AVSampleFormat>(f->format);
  bool planar = av_sample_fmt_is_planar(fmt);
  AVSampleFormat packed = av_get_packed_sample_fmt(fmt);
  size_t n = static_cast<size_t>(std::max(0, f->nb_samples));
  out.resize(n * static_cast<size_t>(ch));
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < ch; ++c) {
      const uint8_t* base = planar ? f->extended_data[c] : f->extended_data[0];
      // With two channels, sample 3 of channel 1 is element 3 of plane 1 in planar data, but
      // element 3 * 2 + 1 = 7 of the single packed plane.
      size_t k = planar ? i : i * static_cast<size_t>(ch) + static_cast<size_t>(c);
      float v = 0;
      switch (packed) {
        // Unsigned bytes have silence at 128, so 0 becomes -1.0 and 255 becomes about 0.992.
        case AV_SAMPLE_FMT_U8: v = (float(base[k]) - 128.0f) / 128.0f; break;
        case AV_SAMPLE_FMT_S16: v = float(reinterpret_cast<const int16_t*>(base)[k]) / 32768.0f; break;
        // The division is done in double because a float holds only 24 significant bits; the value
        // is rounded once, at the end.
        case AV_SAMPLE_FMT_S32: v = float(double(reinterpret_cast<const int32_t*>(base)[k]) / 2147483648.0); break;
        case AV_SAMPLE_FMT_S64: v = float(double(reinterpret_cast<const int64_t*>(base)[k]) / 9223372036854775808.0); break;
        case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(base)[k]; break;
        case AV_SAMPLE_FMT_DBL: v = float(reinterpret_cast<const double*>(base)[k]); break;
        // An unlisted format leaves v at 0, which gives silence of the right length.
        default: break;
      }
      out[i * static_cast<size_t>(ch) + static_cast<size_t>(c)] = v;
    }
  }
  return static_cast<unsigned>(ch);
}

void decode(Source source, std::string_view hint, DecodeContext& ctx) {
  Input in = open(std::move(source), hint, true);
  if (!in) return;
  int idx = av_find_best_stream(in.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return;
  const AVCodecParameters* par = in->streams[idx]->codecpar;
  Codec dec = open_decoder(par);
  // The Ac3 framer below is set up only when no decoder opens for the track; from then on exactly
  // one of dec and ac3 is usable.
  std::optional<Ac3> ac3;
  if (!dec) {
    if (par->codec_id != AV_CODEC_ID_AC3 && par->codec_id != AV_CODEC_ID_EAC3) return;
    ac3 = Ac3::make();
    if (!ac3) return;
  }
  Packet pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) return;
  std::vector<float> samples;
  while (av_read_frame(in.get(), pkt.get()) >= 0) {
    if (pkt->stream_index != idx) {
      av_packet_unref(pkt.get());
      continue;
    }
    if (ac3) {
      bool go = ac3->feed({pkt->data, static_cast<size_t>(pkt->size)}, ctx);
      av_packet_unref(pkt.get());
      if (!go) return;
      continue;
    }
    int sent = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    // EAGAIN means the decoder wants its output read first, so control goes on to the receive
    // loop; on other errors only this packet is skipped.
    if (sent < 0 && sent != AVERROR(EAGAIN)) continue;
    while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
      unsigned ch = interleave(frame.get(), samples);
      uint32_t rate = static_cast<uint32_t>(std::max(0, frame->sample_rate));
      // The samples are already copied and the rate is already read, as unreferencing resets the
      // frame's fields.
      av_frame_unref(frame.get());
      if (!ctx.give(samples, ch, rate)) return;
    }
  }
}

std::optional<Ac3> Ac3::make() {
  const AVCodec* codec = avcodec_find_decoder_by_name("ac3");
  if (!codec) return std::nullopt;
  Ac3 a;
  a.dec_.reset(avcodec_alloc_context3(codec));
  if (!a.dec_ || avcodec_open2(a.dec_.get(), codec, nullptr) < 0) return std::nullopt;
  a.pkt_.reset(av_packet_alloc());
  a.frame_.reset(av_frame_alloc());
  // feed uses all three pointers without testing them, so an object is handed out only when each
  // allocation worked.
  if (!a.pkt_ || !a.frame_) return std::nullopt;
  return a;
}

namespace {

// The length and sample rate of the frame at `p`, when one starts there.
std::optional<std::pair<size_t, uint32_t>> frame_at(std::span<const uint8_t> b, size_t p) {
  // Needs p <= b.size(), or the subtraction wraps; the loop in feed guarantees it.
  if (b.size() - p < 6 || b[p] != 0x0B || b[p + 1] != 0x77) return std::nullopt;
  unsigned bsid = b[p + 5] >> 3;
  if (bsid <= 10) {
    static constexpr uint32_t kRates[3] = {48000, 44100, 32000};
    uint8_t fscod = b[p + 4] >> 6;
    if (fscod == 3) return std::nullopt;
    uint8_t id = 0;
    uint16_t size = 0;
    if (av_ac3_parse_header(b.data() + p, b.size() - p, &id, &size) < 0 || size <= 7) return std::nullopt;
    return std::pair<size_t, uint32_t>{size, kRates[fscod]};
  }
  // For bsid above 10 the length is an 11-bit count of 16-bit words, less one: bytes 0x02 0xFF
  // give (767 + 1) * 2 = 1536 bytes.
  size_t size = ((size_t(b[p + 2] & 7) << 8 | b[p + 3]) + 1) * 2;
  if (size <= 6) return std::nullopt;
  unsigned fscod = b[p + 4] >> 6;
  static constexpr uint32_t kFull[3] = {48000, 44100, 32000}, kHalf[3] = {24000, 22050, 16000};
  if (fscod < 3) return std::pair<size_t, uint32_t>{size, kFull[fscod]};
  // An fscod of 3 selects the halved rates through the next two bits.
  unsigned fscod2 = (b[p + 4] >> 4) & 3;
  if (fscod2 == 3) return std::nullopt;
  return std::pair<size_t, uint32_t>{size, kHalf[fscod2]};
}

}  // namespace

bool Ac3::feed(std::span<const uint8_t> bytes, DecodeContext& ctx) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  std::span<const uint8_t> b(buffer_);
  size_t p = 0;
  std::optional<size_t> keep;
  bool go = true;
  while (p + 1 < b.size()) {
    if (b[p] != 0x0B || b[p + 1] != 0x77) {
      ++p;
      continue;
    }
    if (b.size() - p < 6) {  // the header is not complete yet
      keep = p;
      break;
    }
    auto fr = frame_at(b, p);
    if (!fr) {
      // A sync word without a valid header is taken as chance data, so the search resumes one byte
      // on.
      ++p;
      continue;
    }
    if (fr->first > b.size() - p) {  // the frame is not complete yet
      keep = p;
      break;
    }
    // av_new_packet adds the zeroed padding decoders need behind the data, which a pointer into
    // buffer_ would not have.
    if (av_new_packet(pkt_.get(), static_cast<int>(fr->first)) == 0) {
      std::copy_n(b.data() + p, fr->first, pkt_->data);
      if (avcodec_send_packet(dec_.get(), pkt_.get()) >= 0) {
        while (go && avcodec_receive_frame(dec_.get(), frame_.get()) >= 0) {
          unsigned ch = interleave(frame_.get(), out_);
          av_frame_unref(frame_.get());
          go = ctx.give(out_, ch, fr->second);
        }
      }
      av_packet_unref(pkt_.get());
    }
    // The frame is consumed even if the decoder refused it, so a bad frame cannot stall the
    // stream.
    p += fr->first;
    if (!go) {
      keep = p;
      break;
    }
  }
  // Without a pending frame only the last byte stays: it may begin a sync
  // word that the next bytes complete.
  size_t cut = std::min(keep.value_or(p), b.size());
  // After five bytes without a sync word p is 4 and one byte stays; after a frame that ends the
  // buffer, nothing does. The span b dangles from here on.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(cut));
  return go;
}

bool decode_path(const std::string& path, std::string_view ext, const Sink& sink) {
  DecodeContext ctx{sink};
  if (int fd = open_file(path); fd >= 0) decode(Source{fd, {}}, ext, ctx);
  // True also when the sink asked to stop, so a stopped sink is not fed again from the second
  // source.
  if (ctx.delivered) return true;
  // ASF files and their Windows Media Audio are read by the same container
  // library above, so the elementary stream is the only other source.
  auto es = video::audio_es(path);
  if (!es) return false;
  if (es->second == "ac3") {
    if (auto a = Ac3::make()) a->feed(es->first, ctx);
  } else {
    decode(Source{-1, std::move(es->first)}, es->second, ctx);
  }
  return ctx.delivered;
}

}  // namespace quorlin_viewer::media
