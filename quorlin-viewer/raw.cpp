// Camera raw with LibRaw: recognise and read the metadata, take the
// embedded picture, develop the sensor data when that picture is under
// half the raw size, then apply the orientation.
#include "quorlin-viewer/raw.hpp"

#include <libraw/libraw.h>

#include <cstring>
#include <memory>

namespace quorlin_viewer::raw {
namespace {

void quiet_memory(void*, const char*, const char*) {}
void quiet_data(void*, const char*, const int) {}

struct MemFree {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};
using MemImage = std::unique_ptr<libraw_processed_image_t, MemFree>;

// A bitmap LibRaw made (grey or RGB, 8 or 16 bits a sample) as RGBA.
std::optional<Picture> bitmap(const libraw_processed_image_t& m) {
  if ((m.colors != 1 && m.colors != 3) || (m.bits != 8 && m.bits != 16)) return std::nullopt;
  uint64_t sample = m.bits / 8, px = sample * m.colors;
  if (uint64_t{m.width} * m.height * px > m.data_size) return std::nullopt;
  auto pic = blank_picture(m.width, m.height);
  if (!pic) return std::nullopt;
  uint64_t n = uint64_t{m.width} * m.height;
  for (uint64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      // The high byte of a 16-bit sample; LibRaw stores them in host order.
      uint64_t at = i * px + (m.colors == 3 ? c : 0) * sample + (sample == 2 ? 1 : 0);
      pic->rgba[i * 4 + c] = m.data[at];
    }
    pic->rgba[i * 4 + 3] = 255;
  }
  return pic;
}

std::optional<Picture> embedded(LibRaw& lr) {
  if (lr.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
  int err = 0;
  MemImage m(lr.dcraw_make_mem_thumb(&err));
  if (!m) return std::nullopt;
  if (m->type == LIBRAW_IMAGE_JPEG) return decode_picture({m->data, m->data_size});
  if (m->type == LIBRAW_IMAGE_BITMAP) return bitmap(*m);
  return std::nullopt;
}

std::optional<Picture> developed(LibRaw& lr) {
  const auto& s = lr.imgdata.sizes;
  if (!fits(s.raw_width, s.raw_height) || !fits(s.width, s.height)) return std::nullopt;
  // The orientation is applied afterwards, to either kind of picture alike.
  lr.imgdata.params.user_flip = 0;
  if (lr.unpack() != LIBRAW_SUCCESS || lr.dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
  int err = 0;
  MemImage m(lr.dcraw_make_mem_image(&err));
  if (!m || m->type != LIBRAW_IMAGE_BITMAP) return std::nullopt;
  return bitmap(*m);
}

}  // namespace

int exif_orientation(int flip) {
  constexpr int EXIF[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip >= 0 && flip < 8 ? EXIF[flip] : 1;
}

std::optional<Picture> decode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  auto lr = std::make_unique<LibRaw>(0);
  lr->set_memerror_handler(quiet_memory, nullptr);
  lr->set_dataerror_handler(quiet_data, nullptr);
  // Recognition and metadata only: no pixel is decoded here.
  if (lr->open_buffer(const_cast<uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS) return std::nullopt;
  const uint32_t rw = lr->imgdata.sizes.width, rh = lr->imgdata.sizes.height;
  const bool meta = rw > 0 && rh > 0;
  const int orientation = exif_orientation(lr->imgdata.sizes.flip);
  auto pic = embedded(*lr);
  if (!pic || (meta && rw >= 2 * uint64_t{pic->width} && rh >= 2 * uint64_t{pic->height})) pic = developed(*lr);
  if (!pic) return std::nullopt;
  if (meta) return orient(std::move(*pic), orientation);
  return pic;
}

std::optional<Picture> decode_isolated(std::span<const uint8_t> bytes) {
  return isolated_picture([&] { return decode(bytes); });
}

}  // namespace quorlin_viewer::raw
