// PNG through libpng's simplified reader: every colour type, bit depth and
// interlacing comes out as 8-bit RGBA.
#include <png.h>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {

std::optional<Picture> png(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The size is known from the header: the limits hold before any pixel
  // buffer exists.
  auto pic = blank_picture(image.width, image.height);
  if (!pic) {
    png_image_free(&image);
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  // A 16-bit file without gAMA, sRGB or iCCP holds samples like any other
  // file (what ffmpeg, ImageMagick and browsers take them for); libpng
  // would otherwise take them for linear light and brighten every colour.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  if (!png_image_finish_read(&image, nullptr, pic->rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pic;
}

}  // namespace quorlin_viewer::codec
