// JPEG: marker segment after marker segment, entropy-coded data skipped up
// to the next marker, the end at the end-of-image marker. An EXIF block
// goes to the TIFF walker for the shooting facts and the camera name.
#include <algorithm>
#include <cstring>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftparse/parsers.hpp"
#include "quorlin/carve/ftparse/tiff.hpp"

namespace quorlin::scan::ftscan::jpeg {

namespace {

using Bytes = std::span<const uint8_t>;
using filetypes::code;
using namespace png;

// The segment step.
struct Seg {
  tiff::Tiff walker{true};
  std::vector<uint8_t> exif_carry;
  Ext ext;
  uint32_t segments = 0;
  int64_t entropy = -1;   // block offset from which entropy data is scanned, -1 in marker mode
  uint64_t exif_end = 0;  // block offset where the APP1 segment being read ends
  uint8_t last = 0;       // the previous buffer's last byte
  uint8_t restart = 0xD0; // the next restart marker entropy data may hold

  uint8_t actual_parse(BlockOut& out, uint64_t q, Bytes b) {
    exif_end = 0;
    uint8_t a = entropy >= 0 ? scan_data(out, q, b) : marker(out, q, b);
    if (a == BLOCK_BAD && segments < 3) out.type_code = 0;
    return a;
  }

  uint8_t marker(BlockOut& out, uint64_t q, Bytes b) {
    size_t n = b.size(), k = 0;
    while (k < n && b[k] == 0xFF)
      if (++k >= 256) return BLOCK_BAD;
    if (k == n) return BLOCK_NEED;
    if (k == 0 && last != 0xFF) return BLOCK_BAD;
    last = 0;
    uint8_t c = b[k];
    if (c == 0x00 || (c >= 0x08 && c <= 0xB8) || (c >= 0xD0 && c <= 0xD7)) return BLOCK_BAD;
    bool has_length = !(c == 0x01 || c == 0xD8 || c == 0xD9);
    uint64_t e = k + 1;
    uint32_t len = 0;
    if (has_length) {
      if (k + 3 > n) return BLOCK_NEED;
      len = bytes::be16(b, k + 1);
      e = k + 1 + len;
    }
    if (c == 0xDA) {
      entropy = 0;
      restart = 0xD0;
    }
    if (c == 0xE1 && len >= 8) {
      if (e > n) {
        exif_end = q + e;
        return BLOCK_NEED;
      }
      static constexpr uint8_t EXIF[] = {'E', 'x', 'i', 'f', 0, 0};
      if (std::equal(std::begin(EXIF), std::end(EXIF), b.begin() + static_cast<ptrdiff_t>(k + 3))) {
        exif_end = q + e;
        if (exif(b.subspan(k + 9, static_cast<size_t>(e - (k + 9))))) exif_info(out);
      }
    }
    if (c >= 0xC0 && c <= 0xCF && len >= 7) frame(b, k);
    out.block_end = out.expected_end = q + e;
    out.min_end = q + k + (has_length ? 3 : 1);
    ++segments;
    return c == 0xD9 ? BLOCK_LAST : BLOCK_COMPLETE;
  }

  void frame(Bytes b, size_t k) {
    uint16_t h = static_cast<uint16_t>(bytes::u8(b, k + 4) << 8 | bytes::u8(b, k + 5));
    uint16_t w = static_cast<uint16_t>(bytes::u8(b, k + 6) << 8 | bytes::u8(b, k + 7));
    if (h == 0 || w == 0) return;
    if (ext.width == 0 || ext.height == 0) {
      ext.width = w;
      ext.height = h;
    }
    if (ext.depth == 0 && k + 3 < b.size()) {
      uint8_t d = static_cast<uint8_t>(b[k + 3] * bytes::u8(b, k + 8));
      if (d != 0 && w == ext.width && h == ext.height) ext.depth = d;
    }
  }

  void advance_restart() { restart = restart == 0xD7 ? 0xD0 : uint8_t(restart + 1); }

  uint8_t scan_data(BlockOut& out, uint64_t q, Bytes b) {
    uint64_t p = static_cast<uint64_t>(entropy), n = b.size();
    if (p < q || p >= q + n) return BLOCK_BAD;
    size_t i = static_cast<size_t>(p - q);
    if (last == 0xFF) {
      uint8_t c = b[i];
      if (c != 0 && c != restart) {
        // The marker's 0xFF ended the previous buffer: the next block
        // begins there.
        restart = 0xD0;
        entropy = -1;
        out.block_end = out.expected_end = p ? p - 1 : 0;
        return BLOCK_COMPLETE;
      }
      if (c == restart) advance_restart();
      last = 0;
      ++i;
    }
    for (; i + 1 < n; ++i) {
      if (b[i] != 0xFF) {
        // Entropy-coded data is most of a picture: go straight to its
        // next 0xFF.
        const void* f = std::memchr(b.data() + i, 0xFF, n - 1 - i);
        if (!f) break;
        i = static_cast<size_t>(static_cast<const uint8_t*>(f) - b.data());
      }
      uint8_t c = b[i + 1];
      if (c == 0) {
        ++i;
        continue;
      }
      if (c == restart) {
        advance_restart();
        ++i;
        continue;
      }
      last = 0;
      restart = 0xD0;
      entropy = -1;
      out.block_end = out.expected_end = q + i;
      return BLOCK_COMPLETE;
    }
    // A lone 0xFF at the end waits for the next buffer's first byte.
    last = n ? b[n - 1] : 0;
    entropy = static_cast<int64_t>(q + n);
    out.block_end = q + n;
    return BLOCK_TAKEN;
  }

  // Hands an EXIF payload to the walker; whether it was accepted.
  bool exif(Bytes pl) {
    St& ws = walker.st();
    uint64_t before = ws.next_pos;
    if (!exif_carry.empty()) {
      size_t k = exif_carry.size();
      if (k >= pl.size()) return false;
      exif_carry.insert(exif_carry.end(), pl.begin() + static_cast<ptrdiff_t>(k), pl.end());
      uint8_t a = walker.actual(0, exif_carry);
      if (a == BLOCK_NEED && ws.next_pos == before) {
        ws.next_pos = exif_carry.size();
        return true;
      }
      exif_carry.clear();
      return a != BLOCK_BAD;
    }
    uint8_t a = walker.actual(0, pl);
    if (a == BLOCK_NEED && ws.next_pos == before && !pl.empty()) {
      exif_carry.assign(pl.begin(), pl.end());
      ws.next_pos += pl.size();
      return true;
    }
    return a != BLOCK_BAD;
  }

  void exif_info(BlockOut& out) {
    const Ext& w = walker.st().ext;
    if (walker.camera_flag()) out.type_code = code("EXIF");
    if (w.time) ext.time = w.time;
    if (w.width && w.height) {
      ext.width = w.width;
      ext.height = w.height;
    }
    if (w.latitude && w.longitude) {
      ext.latitude = w.latitude;
      ext.longitude = w.longitude;
    }
    if (w.text_kind) {
      ext.text_kind = w.text_kind;
      ext.text = w.text;
    }
  }
};

class Jpeg : public BlockAdapter<Seg> {
 public:
  Jpeg() : BlockAdapter<Seg>(Seg{}) {}
  uint8_t parse(uint64_t o, Bytes bytes) override {
    uint8_t a = BlockAdapter<Seg>::parse(o, bytes);
    st().ext = block_parser().ext;
    return a;
  }
  bool can_close(uint64_t offset, const Match& m, uint32_t, uint8_t score) override {
    if (offset < st().min_end) return false;
    // A start inside the EXIF block being read is its thumbnail.
    uint64_t exif_end = block_parser().exif_end, bs = block_start();
    if (exif_end != 0 && m.type_code == code("JPG") && offset >= bs && offset - bs < exif_end) return false;
    return score > 32;
  }
};

}  // namespace

std::unique_ptr<FtParser> new_jpeg() { return std::make_unique<Jpeg>(); }

}  // namespace quorlin::scan::ftscan::jpeg
