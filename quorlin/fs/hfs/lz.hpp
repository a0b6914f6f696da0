// LZVN and LZFSE decoders: the compressions of Apple's file systems and disk
// images. They depend on nothing else in the engine; the HFS+ and APFS
// readers and the disk-image reader call them.
//
// Both are strict: every length, state and table read from the stream is
// checked, and any inconsistency fails the whole stream without a message
// (callers give their own). Neither ever reads outside its source nor
// produces more than the size it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorlin::fs::hfs::lz {

// Appends at most `n` decoded bytes of the LZVN stream `src` to `out`
// (matches may reach back into bytes `out` already held). True when `n`
// bytes were appended or the stream's end opcode was met (then `out` may be
// shorter); false on a damaged or truncated stream, `out` then holding what
// was appended before the fault.
bool lzvn_decode(std::span<const uint8_t> src, std::vector<uint8_t>& out, uint64_t n);

// Decodes a whole LZFSE stream (blocks "bvx-", "bvxn", "bvx1", "bvx2", ended
// by "bvx$") of which the caller expects `expected` bytes. The answer is
// never longer than `expected` and may be shorter (a stream may end early);
// nothing when the stream is damaged.
std::optional<std::vector<uint8_t>> lzfse_decode(std::span<const uint8_t> src, uint64_t expected);

}  // namespace quorlin::fs::hfs::lz
