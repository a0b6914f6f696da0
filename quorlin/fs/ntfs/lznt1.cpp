// LZNT1, the compression of NTFS compression units: chunks of at most 4096
// output bytes, each stored or made of flag-selected literals and
// back-references whose length/displacement split widens with the chunk.
#include "quorlin/fs/ntfs/format.hpp"

namespace quorlin::fs::ntfs {
namespace {

constexpr size_t kChunk = 4096;

// Decodes one compressed chunk [d, e) onto `out`; false when a
// back-reference points before the chunk's start (the whole decompression
// then ends).
bool compressed_chunk(bytes::Bytes in, size_t d, size_t e, std::vector<uint8_t>& out) {
  if (e - d < 2) return true;
  const size_t base = out.size();
  size_t pos = d;
  while (pos < e) {
    uint8_t flags = in[pos++];
    for (int bit = 0; bit < 8; ++bit) {
      size_t produced = out.size() - base;
      if (produced >= kChunk || pos >= e) return true;
      if (!(flags >> bit & 1)) {
        out.push_back(in[pos++]);
        continue;
      }
      if (e - pos < 2) return true;
      uint16_t token = uint16_t(in[pos] | in[pos + 1] << 8);
      pos += 2;
      unsigned lbits = 12;
      for (size_t q = produced > 0 ? produced - 1 : 0; q >= 16; q >>= 1) --lbits;
      size_t disp = (token >> lbits) + 1;
      size_t len = (token & ((1u << lbits) - 1)) + 3;
      if (disp > produced) return false;
      for (size_t i = 0; i < len; ++i) {
        uint8_t c = out[out.size() - disp];
        out.push_back(c);
      }
    }
    if (pos >= e) return true;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> lznt1_decompress(bytes::Bytes in, size_t limit) {
  std::vector<uint8_t> out;
  if (in.size() < 2) return out;
  size_t h = 0;
  while (out.size() < limit) {
    size_t d = h + 2;
    if (d > in.size()) break;
    uint16_t header = uint16_t(in[h] | in[h + 1] << 8);
    if (header == 0) break;
    size_t e = std::min(in.size(), d + (header & 0xFFF) + 1);
    if (header & 0x8000) {
      if (!compressed_chunk(in, d, e, out)) break;
    } else {
      out.insert(out.end(), in.begin() + d, in.begin() + e);
    }
    h = e;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace quorlin::fs::ntfs
