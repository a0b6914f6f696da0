// H.264 through OpenH264: Annex B in, 4:2:0 pictures out in display
// order, each given the earliest presentation time not yet used.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "quorlin-viewer/picture.hpp"
#include "quorlin-viewer/video/dec.hpp"

namespace quorlin_viewer::video::codecs {

namespace {

constexpr size_t kMaxTimes = 64;

class H264 : public Dec {
 public:
  explicit H264(ISVCDecoder* d) : dec_(d) {}
  ~H264() override {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }

  void decode(Pkt pkt, std::vector<Pic>& out) override {
    if (pkt.pts) {
      times_.push_back(*pkt.pts);
      std::sort(times_.begin(), times_.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
      if (times_.size() > kMaxTimes) times_.resize(kMaxTimes);
    }
    if (pkt.data.empty() || pkt.data.size() > INT32_MAX) return;
    uint8_t* planes[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    dec_->DecodeFrameNoDelay(pkt.data.data(), static_cast<int>(pkt.data.size()), planes, &info);
    take(planes, info, out);
  }

  void flush(std::vector<Pic>& out) override {
    int left = 0;
    dec_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &left);
    for (int i = 0; i < std::min(left, 64); ++i) {
      uint8_t* planes[3] = {};
      SBufferInfo info;
      std::memset(&info, 0, sizeof info);
      dec_->FlushFrame(planes, &info);
      take(planes, info, out);
    }
  }

  // Decodes configuration bytes once, throwing the outcome away.
  void prime(const std::vector<uint8_t>& config) {
    if (config.empty() || config.size() > INT32_MAX) return;
    uint8_t* planes[3] = {};
    SBufferInfo info;
    std::memset(&info, 0, sizeof info);
    dec_->DecodeFrameNoDelay(config.data(), static_cast<int>(config.size()), planes, &info);
  }

 private:
  void take(uint8_t** planes, const SBufferInfo& info, std::vector<Pic>& out) {
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2]) return;
    const auto& b = info.UsrData.sSystemBuffer;
    if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] <= 0 || b.iStride[1] <= 0) return;
    if (!fits(uint64_t(b.iWidth), uint64_t(b.iHeight))) return;
    size_t w = size_t(b.iWidth), h = size_t(b.iHeight), ys = size_t(b.iStride[0]), cs = size_t(b.iStride[1]);
    std::span<const uint8_t> y(planes[0], ys * h), u(planes[1], cs * ((h + 1) / 2)), v(planes[2], cs * ((h + 1) / 2));
    Pic p;
    if (!times_.empty()) {
      p.pts = times_.front();
      times_.erase(times_.begin());
    }
    p.rgba = yuv_rgba(w, h, y, ys, u, v, cs, 1, 1);
    p.width = w;
    p.height = h;
    out.push_back(std::move(p));
  }

  ISVCDecoder* dec_;
  std::vector<double> times_;
};

}  // namespace

std::unique_ptr<Dec> h264(const Source& src) {
  ISVCDecoder* d = nullptr;
  if (WelsCreateDecoder(&d) != 0 || !d) return nullptr;
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (d->Initialize(&param) != 0) {
    WelsDestroyDecoder(d);
    return nullptr;
  }
  auto dec = std::make_unique<H264>(d);
  dec->prime(src.config);
  return dec;
}

}  // namespace quorlin_viewer::video::codecs
