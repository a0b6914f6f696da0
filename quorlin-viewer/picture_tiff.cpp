// TIFF through libtiff's RGBA reader (strips and tiles, every compression
// libtiff knows, 1 to 16 bits, palette, grey, RGB, CMYK, YCbCr), reading
// from memory with its single-allocation limit set to the picture limit.
// Any error libtiff reports fails the picture, so a cut-off file is not
// shown with made-up rows.
#include <tiffio.h>

#include <bit>
#include <cstring>
#include <memory>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {
namespace {

struct Source {
  std::span<const uint8_t> bytes;
  uint64_t at = 0;
  int errors = 0;
};

tmsize_t read_proc(thandle_t h, void* out, tmsize_t n) {
  auto* s = static_cast<Source*>(h);
  if (n < 0 || s->at >= s->bytes.size()) return 0;
  uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), s->bytes.size() - s->at);
  std::memcpy(out, s->bytes.data() + s->at, take);
  s->at += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->at = base + off;
  return s->at;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->bytes.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* data, const char*, const char*, va_list) {
  ++static_cast<Source*>(data)->errors;
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Closer {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// libtiff hands alpha back multiplied into the colours; the textures take
// it unmultiplied.
void unpremultiply(Picture& p) {
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    unsigned a = p.rgba[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      p.rgba[i + c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (p.rgba[i + c] * 255u + a / 2) / a));
    }
  }
}

}  // namespace

std::optional<Picture> tiff(std::span<const uint8_t> bytes) {
  Source src{bytes};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> opts(TIFFOpenOptionsAlloc());
  if (!opts) return std::nullopt;
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), static_cast<tmsize_t>(MAX_PICTURE_BYTES));
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_error, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_warning, &src);
  std::unique_ptr<TIFF, Closer> t(TIFFClientOpenExt("picture", "rm", &src, read_proc, write_proc, seek_proc,
                                                    close_proc, size_proc, map_proc, unmap_proc, opts.get()));
  if (!t || src.errors) return std::nullopt;
  uint32_t w = 0, h = 0;
  if (!TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h)) {
    return std::nullopt;
  }
  char why[1024];
  if (!TIFFRGBAImageOK(t.get(), why)) return std::nullopt;
  auto pic = blank_picture(w, h);
  if (!pic) return std::nullopt;
  // Packed as ABGR words: on this little-endian machine the bytes are R, G, B, A.
  static_assert(std::endian::native == std::endian::little);
  auto* raster = reinterpret_cast<uint32_t*>(pic->rgba.data());
  if (!TIFFReadRGBAImageOriented(t.get(), w, h, raster, ORIENTATION_TOPLEFT, 1) || src.errors) return std::nullopt;
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  if (TIFFGetField(t.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0) unpremultiply(*pic);
  return pic;
}

}  // namespace quorlin_viewer::codec
