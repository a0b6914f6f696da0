// Compressed extents: zlib streams, Zstandard frames and LZO segments in
// the per-sector framing, each decoded as far as the data allows.
#define ZSTD_STATIC_LINKING_ONLY
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/btrfs/internal.hpp"

namespace quorlin::fs::btrfs {

namespace {

constexpr size_t kStep = 16384;
constexpr uint64_t kMaxWindow = 128ull << 20;

std::vector<uint8_t> inflate_stream(Bytes in, size_t limit) {
  std::vector<uint8_t> out;
  if (limit == 0) return out;
  out.reserve(std::min<size_t>(limit, 1 << 20));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  uint8_t step[kStep];
  while (out.size() < limit) {
    const size_t want = std::min(limit - out.size(), kStep);
    z.next_out = step;
    z.avail_out = uInt(want);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t got = want - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END) break;  // the failing step's bytes are dropped
    if (got == 0) break;
    out.insert(out.end(), step, step + got);
    if (rc == Z_STREAM_END) break;
  }
  inflateEnd(&z);
  return out;
}

std::optional<std::vector<uint8_t>> zstd_frame(Bytes in, size_t limit) {
  if (in.size() < 4) return std::nullopt;
  ZSTD_frameHeader h{};
  if (ZSTD_getFrameHeader(&h, in.data(), in.size()) != 0) return std::nullopt;
  if (h.frameType != ZSTD_frame || h.windowSize > kMaxWindow) return std::nullopt;
  std::vector<uint8_t> out;
  if (limit == 0) return out;
  ZSTD_DStream* d = ZSTD_createDStream();
  if (!d) return std::nullopt;
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, 27);
  out.reserve(std::min<size_t>(limit, 1 << 20));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  uint8_t step[kStep];
  while (out.size() < limit) {
    ZSTD_outBuffer dst{step, std::min(limit - out.size(), kStep), 0};
    const size_t rc = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(rc) || dst.pos == 0) break;
    out.insert(out.end(), step, step + dst.pos);
    if (rc == 0) break;  // the frame is complete
  }
  ZSTD_freeDStream(d);
  return out;
}

// The per-sector framing around LZO1X segments.
std::vector<uint8_t> lzo_framed(Bytes in, size_t limit, uint32_t s) {
  std::vector<uint8_t> out;
  const size_t total = std::min<size_t>(bytes::le32(in, 0), in.size());
  if (total < 8) return out;
  out.reserve(limit);
  size_t p = 4;
  while (out.size() < limit) {
    if (s - p % s < 4) {
      p = (p / s + 1) * s;
      if (p + 4 > total) break;
      continue;
    }
    const size_t n = bytes::le32(in, p);
    if (n == 0 || n > total - (p + 4)) break;
    if (!lzo1x_segment(in.subspan(p + 4, n), out, limit)) {
      const size_t sectors = std::max<size_t>(1, (out.size() + s - 1) / s);
      out.resize(std::min(std::max(out.size(), sectors * size_t(s)), limit), 0);
    }
    p += 4 + n;
    if (p + 4 > total) break;
  }
  return out;
}

}  // namespace

bool lzo1x_segment(Bytes in, std::vector<uint8_t>& out, size_t limit) {
  const size_t n = in.size(), o0 = out.size();
  if (n == 0) return false;
  size_t ip = 0;
  unsigned state = 0;
  auto literals = [&](size_t k) {
    if (k > n - ip || k > limit - out.size()) return false;
    out.insert(out.end(), in.begin() + ptrdiff_t(ip), in.begin() + ptrdiff_t(ip + k));
    ip += k;
    return true;
  };
  // B + 255 per zero byte + the first non-zero byte.
  auto extension = [&](size_t base, size_t& len) {
    size_t zeros = 0;
    for (;;) {
      if (ip >= n) return false;
      const uint8_t x = in[ip++];
      if (x != 0) {
        len = base + 255 * zeros + x;
        return true;
      }
      ++zeros;
    }
  };
  auto next = [&](size_t& v) {
    if (ip >= n) return false;
    v = in[ip++];
    return true;
  };

  if (in[0] > 17) {
    const size_t k = in[0] - 17u;
    ip = 1;
    if (!literals(k)) return false;
    state = unsigned(std::min<size_t>(k, 4));
    if (ip >= n) return false;
  }
  for (;;) {
    if (ip >= n) return false;
    const uint8_t t = in[ip++];
    size_t len = 0, dist = 0, trailing = 0, b = 0;
    if (t < 16) {
      if (state == 0) {
        if (t == 0) {
          if (!extension(15, len)) return false;
          len += 3;
        } else {
          len = t + 3u;
        }
        if (!literals(len)) return false;
        state = 4;
        if (ip >= n) return false;
        continue;
      }
      if (!next(b)) return false;
      len = state < 4 ? 2 : 3;
      dist = (t >> 2) + (b << 2) + (state < 4 ? 1 : 2049);
      trailing = t & 3;
    } else if (t < 32) {
      len = t & 7;
      if (len == 0 && !extension(7, len)) return false;
      len += 2;
      if (n - ip < 2) return false;
      const size_t v = bytes::le16(in, ip);
      ip += 2;
      const size_t part = (size_t(t & 8) << 11) + (v >> 2);
      if (part == 0) return true;  // end of stream
      dist = 16384 + part;
      trailing = v & 3;
    } else if (t < 64) {
      len = t & 31;
      if (len == 0 && !extension(31, len)) return false;
      len += 2;
      if (n - ip < 2) return false;
      const size_t v = bytes::le16(in, ip);
      ip += 2;
      dist = (v >> 2) + 1;
      trailing = v & 3;
    } else {
      if (!next(b)) return false;
      len = (t >> 5) + 1u;
      dist = ((t >> 2) & 7) + (b << 3) + 1;
      trailing = t & 3;
    }
    if (dist > out.size() - o0 || len > limit - out.size()) return false;
    for (size_t i = 0; i < len; ++i) out.push_back(out[out.size() - dist]);
    if (!literals(trailing)) return false;
    state = unsigned(trailing);
    if (ip >= n) return false;
  }
}

std::optional<std::vector<uint8_t>> decompress(uint8_t kind, Bytes stored, uint64_t wanted, uint32_t sector) {
  const size_t limit = size_t(std::min(wanted, kMaxDecoded));
  switch (kind) {
    case 1: return inflate_stream(stored, limit);
    case 2:
      if (stored.size() < 4) return std::nullopt;
      return lzo_framed(stored, limit, sector ? sector : 4096);
    case 3: return zstd_frame(stored, limit);
    default: return std::nullopt;
  }
}

}  // namespace quorlin::fs::btrfs
