// MPEG program streams (pack headers, system headers and PES packets up to
// the end code) and transport streams in their 192-byte packet form (each
// packet behind a 4-byte arrival time stamp).
#include <algorithm>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/ftparse/parsers.hpp"

namespace quorlin::scan::ftscan::mpeg {

namespace {

using Bytes = std::span<const uint8_t>;
using namespace png;

struct MpegPs {
  bool mpeg1 = false;
  bool after_padding = false;

  uint8_t actual_parse(BlockOut& out, uint64_t, Bytes b) {
    if (b.size() < 4) return BLOCK_NEED;
    if (!(b[0] == 0 && b[1] == 0 && b[2] == 1)) return after_padding ? BLOCK_LAST : BLOCK_BAD;
    after_padding = false;
    uint8_t id = b[3];
    if (id == 0xB9) {
      out.block_end = out.min_end = out.expected_end = 4;
      return BLOCK_LAST;
    }
    if (id == 0xBA) {
      if (b.size() < 12) return BLOCK_NEED;
      if ((b[4] >> 6) == 1) {
        if (b.size() < 14) return BLOCK_NEED;
        if (!((b[4] & 4) && (b[6] & 4) && (b[8] & 4) && (b[9] & 1) && (b[12] & 3) == 3)) return BLOCK_BAD;
        out.min_end = 14;
        out.block_end = out.expected_end = 14 + (b[13] & 7);
        return BLOCK_COMPLETE;
      }
      if ((b[4] & 0xC1) != 1 || !(b[6] & 1) || !(b[8] & 1) || !(b[11] & 1) || !(b[9] & 0x80)) return BLOCK_BAD;
      mpeg1 = true;
      out.block_end = out.min_end = out.expected_end = 12;
      return BLOCK_COMPLETE;
    }
    if (id < 0xB9) return BLOCK_BAD;
    if (b.size() < 6) return BLOCK_NEED;
    uint32_t len = bytes::be16(b, 4);
    if (len < 1 || len > 8192) return BLOCK_BAD;
    if (id == 0xBB || id == 0xBC) {
      if (len < 6) return BLOCK_BAD;
      out.min_end = 6;
    }
    if (id >= 0xC0 && id <= 0xEF && !mpeg1) {
      if (b.size() < 7) return BLOCK_NEED;
      if ((b[6] >> 6) != 2) return BLOCK_BAD;
    }
    if (id == 0xBE) after_padding = true;
    out.block_end = out.expected_end = uint64_t(len) + 6;
    return BLOCK_COMPLETE;
  }
};

struct M2ts {
  static constexpr uint32_t SURE_PACKETS = 17;
  uint32_t packets = 0;
  uint32_t last = 0;

  uint8_t actual_parse(BlockOut& out, uint64_t, Bytes b) {
    if (b.size() < 8) return BLOCK_NEED;
    ++packets;
    uint32_t t = bytes::be32(b, 0) & 0x3FFFFFFF;
    uint32_t step = t - last;
    if (b[4] != 0x47 || (packets > 1 && (step < 512 || step > 2097152)))
      return packets < SURE_PACKETS ? BLOCK_BAD : BLOCK_STOP;
    if (packets > 1 && step < 8192) out.min_end = 8;
    // Once the stream is sure (where a bad packet no longer refuses it), a
    // good packet is the stream's own data: a packet of it that begins a
    // sector is no transport stream of its own (every third sector of a
    // stream of 192-byte packets begins with one), and the scan goes on
    // after it.
    if (packets >= SURE_PACKETS) out.min_end = 192;
    last = t;
    out.block_end = out.expected_end = 192;
    return BLOCK_COMPLETE;
  }
};

}  // namespace

std::unique_ptr<FtParser> new_mpeg_ps() { return std::make_unique<BlockAdapter<MpegPs>>(MpegPs{}); }
std::unique_ptr<FtParser> new_m2ts() { return std::make_unique<BlockAdapter<M2ts>>(M2ts{}); }

bool check_mpeg_ps(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool head) {
  return check_over_block(bytes, length, m, head, 32, 512, MpegPs{});
}
bool check_m2ts(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool head) {
  return check_over_block(bytes, length, m, head, 32, 512, M2ts{});
}

}  // namespace quorlin::scan::ftscan::mpeg
