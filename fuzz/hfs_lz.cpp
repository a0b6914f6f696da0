// Fuzz harness: the input as an LZFSE stream and as a raw LZVN stream, with
// a room taken from its first bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorlin/fs/hfs/lz.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  std::span<const uint8_t> src(data, size);
  const uint64_t room = size >= 8 ? (uint64_t(data[size - 1]) << 12 | uint64_t(data[size - 2]) << 4) + 1 : 64;
  (void)quorlin::fs::hfs::lz::lzfse_decode(src, 1u << 22);
  std::vector<uint8_t> out;
  (void)quorlin::fs::hfs::lz::lzvn_decode(src, out, room);
  // The payload of an LZVN block, as the file systems store it.
  if (size > 12 && data[0] == 'b' && data[3] == 'n') {
    out.clear();
    (void)quorlin::fs::hfs::lz::lzvn_decode(src.subspan(12), out, room);
  }
  return 0;
}
