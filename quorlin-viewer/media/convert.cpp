// Channel mixing and sample-rate conversion of decoded audio.
#include <algorithm>

#include "quorlin-viewer/media/decode.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quorlin_viewer::media {
namespace {

// Converts interleaved float audio to another channel count and sample rate. `convert` mixes the
// channels first, so the resampler sees the same layout on both sides and changes only the rate.
// `SwrFree` releases the resampler on every return after it is wrapped.
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

}  // namespace

std::optional<std::vector<float>> convert(std::span<const float> samples, unsigned cs, uint32_t rs, unsigned ct,
                                          uint32_t rt) {
  cs = std::max(cs, 1u);
  ct = std::max(ct, 1u);
  // Counts whole frames; samples of an incomplete last frame are dropped.
  size_t n = samples.size() / cs;
  std::vector<float> mixed;
  if (cs == ct) {
    mixed.assign(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(n * cs));
  } else {
    mixed.assign(n * ct, 0.0f);
    for (size_t f = 0; f < n; ++f) {
      const float* in = samples.data() + f * cs;
      float* out = mixed.data() + f * ct;
      if (cs == 1) {
        std::fill(out, out + ct, in[0]);
        continue;
      }
      for (unsigned j = 0; j < cs; ++j) {
        unsigned k = j % ct;
        // Source channel j goes to j % ct, and dividing by the share averages those that meet
        // there. From 3 to 2 channels, k = 0 has share (3 - 0 + 1) / 2 = 2 and k = 1 has (3 - 1 +
        // 1) / 2 = 1. From 2 to 6, the last four stay silent.
        unsigned share = (cs - k + ct - 1) / ct;  // source channels that map to k
        out[k] += in[j] / static_cast<float>(share);
      }
    }
  }
  if (rs == rt || samples.size() < cs) return mixed;
  AVChannelLayout layout;
  av_channel_layout_default(&layout, static_cast<int>(ct));
  SwrContext* raw = nullptr;
  if (swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rt), &layout, AV_SAMPLE_FMT_FLT,
                          static_cast<int>(rs), 0, nullptr) < 0) {
    av_channel_layout_uninit(&layout);
    return std::nullopt;
  }
  av_channel_layout_uninit(&layout);
  std::unique_ptr<SwrContext, SwrFree> swr(raw);
  if (swr_init(swr.get()) < 0) return std::nullopt;
  // Keeps the frame count within `int` for the casts below.
  if (n > static_cast<size_t>(INT32_MAX) / 2) return std::nullopt;
  int cap = swr_get_out_samples(swr.get(), static_cast<int>(n));
  if (cap < 0) return std::nullopt;
  // Room for the delayed tail that the flush brings out.
  size_t room = static_cast<size_t>(cap) + 4096;
  std::vector<float> out(room * ct);
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(mixed.data())};
  uint8_t* o[1] = {reinterpret_cast<uint8_t*>(out.data())};
  int got = swr_convert(swr.get(), o, static_cast<int>(room), in, static_cast<int>(n));
  if (got < 0) return std::nullopt;
  // The tail goes right after the `got` frames already written, and only the remaining room is
  // offered for it.
  uint8_t* rest[1] = {reinterpret_cast<uint8_t*>(out.data() + size_t(got) * ct)};
  // A null input flushes the samples the resampler's filter still holds; without it the end of the
  // sound would be missing.
  int tail = swr_convert(swr.get(), rest, static_cast<int>(room) - got, nullptr, 0);
  if (tail < 0) return std::nullopt;
  // Cuts the spare room off, so the length is exactly the frames produced times `ct`.
  out.resize((size_t(got) + size_t(tail)) * ct);
  return out;
}

}  // namespace quorlin_viewer::media
