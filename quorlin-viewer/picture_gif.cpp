// GIF through giflib's record reader: only the first frame is decoded,
// drawn on the logical screen at its place, with its transparent colour.
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "quorlin-viewer/picture.hpp"

namespace quorlin_viewer::codec {
namespace {

// A cursor over the file's bytes. read_bytes never moves at past bytes.size(), so the subtraction
// it does there cannot wrap.
struct Source {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

// Gives giflib what is left when it asks for more, e.g. 30 bytes for a request of 100 near the
// end. giflib compares the count with its request, so a cut-off file surfaces as a failed call in
// the record loop or in DGifGetLine.
int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  size_t take = std::min<size_t>(static_cast<size_t>(std::max(n, 0)), src->bytes.size() - src->at);
  std::memcpy(out, src->bytes.data() + src->at, take);
  src->at += take;
  return static_cast<int>(take);
}

struct Closer {
  void operator()(GifFileType* g) const { DGifCloseFile(g, nullptr); }
};

// The rows of an interlaced frame in the order they are stored.
std::vector<int> row_order(int height, bool interlaced) {
  std::vector<int> rows;
  rows.reserve(static_cast<size_t>(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  // For height 10 the passes give rows 0 8, then 4, then 2 6, then 1 3 5 7 9. A start at or beyond
  // the height adds nothing, so tiny frames need no special case.
  constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = start[pass]; y < height; y += step[pass]) rows.push_back(y);
  }
  return rows;
}

}  // namespace

std::optional<Picture> gif(std::span<const uint8_t> bytes) {
  Source src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, Closer> g(DGifOpen(&src, read_bytes, &err));
  if (!g) return std::nullopt;
  // NO_TRANSPARENT_COLOR is -1, which no 8-bit index can equal, so every colour is drawn unless a
  // control block says otherwise.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) != GIF_OK) return std::nullopt;
    if (type == TERMINATE_RECORD_TYPE) return std::nullopt;  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) != GIF_OK) return std::nullopt;
      // The first byte of an extension block is its length and the data follows it, hence ext + 1
      // below. A graphics control block needs 4 data bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks have to be read until ext is null, or the next record type would
      // be taken from the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) != GIF_OK) return std::nullopt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g.get()) != GIF_OK) return std::nullopt;
    break;
  }
  const GifImageDesc& d = g->Image;
  // The frame's own palette wins over the one of the whole screen.
  const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
  if (!map || !map->Colors || d.Width <= 0 || d.Height <= 0 || !fits(d.Width, d.Height)) return std::nullopt;
  // A screen size of 0 falls back to the frame's extent: Left 10 and Width 20 give a canvas 30
  // wide. The sums are 64-bit to keep them from overflowing.
  int64_t cw = g->SWidth > 0 ? g->SWidth : int64_t{d.Left} + d.Width;
  int64_t ch = g->SHeight > 0 ? g->SHeight : int64_t{d.Top} + d.Height;
  auto pic = blank_picture(static_cast<uint64_t>(cw), static_cast<uint64_t>(ch));
  if (!pic) return std::nullopt;
  std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
  for (int y : row_order(d.Height, d.Interlace)) {
    // Lines come one after another from a single compressed stream, so a line is read even when
    // its row lies off the canvas and is then skipped.
    if (DGifGetLine(g.get(), line.data(), d.Width) != GIF_OK) return std::nullopt;
    int64_t py = int64_t{d.Top} + y;
    if (py < 0 || py >= ch) continue;
    for (int x = 0; x < d.Width; ++x) {
      int64_t px = int64_t{d.Left} + x;
      int index = line[static_cast<size_t>(x)];
      // Skipped pixels keep the value blank_picture gave them. The palette check matters because a
      // pixel index can exceed a short palette.
      if (px < 0 || px >= cw || index == transparent || index >= map->ColorCount) continue;
      uint8_t* out = &pic->rgba[(static_cast<uint64_t>(py) * pic->width + static_cast<uint64_t>(px)) * 4];
      const GifColorType& c = map->Colors[index];
      out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
    }
  }
  return pic;
}

}  // namespace quorlin_viewer::codec
