// WebP through libwebp, decoded into a buffer made after the size is
// checked: stills by the simple decoder, animations (first frame on the
// canvas, as GIF and APNG show theirs) by the animation decoder.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {
namespace {

std::optional<Picture> first_frame(std::span<const uint8_t> bytes, Picture pic) {
  WebPAnimDecoderOptions opt;
  if (!WebPAnimDecoderOptionsInit(&opt)) return std::nullopt;
  opt.color_mode = MODE_RGBA;  // not premultiplied
  opt.use_threads = 0;
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> dec(WebPAnimDecoderNew(&data, &opt),
                                                                         WebPAnimDecoderDelete);
  if (!dec) return std::nullopt;
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != pic.width ||
      info.canvas_height != pic.height) {
    return std::nullopt;
  }
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || !frame) return std::nullopt;
  std::memcpy(pic.rgba.data(), frame, pic.rgba.size());
  return pic;
}

}  // namespace

std::optional<Picture> webp(std::span<const uint8_t> bytes) {
  // The features give the canvas size before anything is decoded.
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes.data(), bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
  auto pic = blank_picture(static_cast<uint64_t>(std::max(f.width, 0)), static_cast<uint64_t>(std::max(f.height, 0)));
  if (!pic) return std::nullopt;
  if (f.has_animation) return first_frame(bytes, std::move(*pic));
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), pic->rgba.data(), pic->rgba.size(), f.width * 4)) {
    return std::nullopt;
  }
  return pic;
}

}  // namespace quorlin_viewer::codec
