// JPEG through libjpeg-turbo: baseline, progressive and arithmetic-coded,
// grey, YCbCr, RGB and CMYK/YCCK (Adobe's inverted inks), with libjpeg's
// own memory budget set to the picture limit.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {
namespace {

struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void error_exit(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }
void no_message(j_common_ptr) {}
// A stream that ends before its last scan is a damaged file, not a picture
// with a grey lower part.
void on_warning(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) error_exit(info);
}

// Ink coverage to light: c, m, y and k as stored, inverted unless Adobe's
// marker says they are stored inverted already.
void cmyk_row(const uint8_t* in, uint8_t* out, uint32_t width, bool adobe) {
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!adobe) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    out[0] = static_cast<uint8_t>((c * k + 127) / 255);
    out[1] = static_cast<uint8_t>((m * k + 127) / 255);
    out[2] = static_cast<uint8_t>((y * k + 127) / 255);
    out[3] = 255;
  }
}

}  // namespace

std::optional<Picture> jpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct info{};
  ErrorJump err{};
  std::optional<Picture> pic;
  std::vector<uint8_t> row;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = error_exit;
  err.mgr.output_message = no_message;
  err.mgr.emit_message = on_warning;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(MAX_PICTURE_BYTES);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  pic = blank_picture(info.image_width, info.image_height);
  if (!pic) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (info.output_width != pic->width || info.output_height != pic->height) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  row.resize(uint64_t{pic->width} * 4);
  while (info.output_scanline < info.output_height) {
    uint8_t* out = &pic->rgba[uint64_t{info.output_scanline} * pic->width * 4];
    JSAMPROW rows[1] = {cmyk ? row.data() : out};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) {
      jpeg_destroy_decompress(&info);
      return std::nullopt;
    }
    if (cmyk) cmyk_row(row.data(), out, pic->width, info.saw_Adobe_marker);
  }
  jpeg_abort_decompress(&info);  // a missing end marker alone is no damage
  jpeg_destroy_decompress(&info);
  return pic;
}

}  // namespace quorlin_viewer::codec
