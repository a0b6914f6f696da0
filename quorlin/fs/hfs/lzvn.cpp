// LZVN: a byte-oriented LZ77 format of opcodes carrying a literal count L,
// a match length M and a match distance D.
#include <cstddef>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/hfs/lz.hpp"

namespace quorlin::fs::hfs::lz {

namespace {

// The names tell which of L, M and D an opcode sets. The literal forms carry only L and the Large
// and Small match forms only M; these matches and PreviousDistance reuse the last D.
enum class Op : uint8_t { End, Nop, Undefined, Medium, LargeLiteral, SmallLiteral, LargeMatch, SmallMatch,
                          PreviousDistance, LargeDistance, SmallDistance };

// The order matters: the tests on the low three bits come last because they also fit earlier
// cases. 0x06 would otherwise be PreviousDistance, and 0xA7 LargeDistance instead of Medium.
constexpr Op classify(uint8_t op) {
  if (op == 0x06) return Op::End;
  if (op == 0x0E || op == 0x16) return Op::Nop;
  if (op == 0x1E || op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E) return Op::Undefined;
  if ((op >= 0x70 && op <= 0x7F) || (op >= 0xD0 && op <= 0xDF)) return Op::Undefined;
  if (op >= 0xA0 && op <= 0xBF) return Op::Medium;
  if (op == 0xE0) return Op::LargeLiteral;
  if (op >= 0xE1 && op <= 0xEF) return Op::SmallLiteral;
  if (op == 0xF0) return Op::LargeMatch;
  if (op >= 0xF1) return Op::SmallMatch;
  if ((op & 7) == 6) return Op::PreviousDistance;
  if ((op & 7) == 7) return Op::LargeDistance;
  return Op::SmallDistance;
}

}  // namespace

bool lzvn_decode(std::span<const uint8_t> src, std::vector<uint8_t>& out, uint64_t n) {
  const uint64_t start = out.size();
  // Keeps `target` from wrapping round.
  if (n > UINT64_MAX - start) return false;
  const uint64_t target = start + n;
  const size_t len = src.size();
  size_t p = 0;
  uint64_t d = 0;
  while (out.size() < target) {
    if (p >= len) return false;
    const uint8_t op = src[p];
    uint64_t lit = 0, match = 0;
    size_t width = 1;
    switch (classify(op)) {
      case Op::End: return true;
      case Op::Undefined: return false;
      case Op::Nop: break;
      case Op::Medium: {
        width = 3;
        if (p + 3 > len) return false;
        uint16_t w = bytes::le16(src, p + 1);
        lit = (op >> 3) & 3;
        // The match length is split over opcode and word. Bytes B5 06 04 give L = 2, M = (5 * 4 +
        // 2) + 3 = 25 and D = 0x0406 >> 2 = 257.
        match = ((uint64_t(op & 7) << 2) | (w & 3)) + 3;
        d = w >> 2;
        break;
      }
      case Op::LargeLiteral:
        width = 2;
        if (p + 1 >= len) return false;
        lit = uint64_t(src[p + 1]) + 16;
        break;
      case Op::SmallLiteral: lit = op & 15; break;
      case Op::LargeMatch:
        width = 2;
        if (p + 1 >= len) return false;
        match = uint64_t(src[p + 1]) + 16;
        break;
      case Op::SmallMatch: match = op & 15; break;
      case Op::PreviousDistance:
        lit = op >> 6;
        match = ((op >> 3) & 7) + 3;
        break;
      case Op::LargeDistance:
        width = 3;
        if (p + 3 > len) return false;
        lit = op >> 6;
        match = ((op >> 3) & 7) + 3;
        d = bytes::le16(src, p + 1);
        break;
      case Op::SmallDistance:
        width = 2;
        if (p + 1 >= len) return false;
        lit = op >> 6;
        match = ((op >> 3) & 7) + 3;
        // The opcode's low bits are the high part of D: 4A 10 gives L = 1, M = 4 and D = 2 * 256 +
        // 16 = 528.
        d = (uint64_t(op & 7) << 8) | src[p + 1];
        break;
    }
    // Each case has checked that its `width` bytes exist, so the subtraction cannot wrap. All L
    // literals must be present, even if fewer are wanted.
    if (lit > len - p - width) return false;
    const uint64_t room = target - out.size();
    const size_t take = static_cast<size_t>(lit < room ? lit : room);
    out.insert(out.end(), src.begin() + p + width, src.begin() + p + width + take);
    p += width + static_cast<size_t>(lit);
    if (match > 0) {
      // `d` starts at 0, so a match before any distance fails. This is tested even when the
      // literals have already filled the output.
      if (d == 0 || d > out.size()) return false;
      uint64_t left = target - out.size();
      uint64_t count = match < left ? match : left;
      // Byte by byte, so that a match longer than its distance repeats what it has just written.
      for (uint64_t i = 0; i < count; ++i) {
        const uint8_t c = out[out.size() - d];
        out.push_back(c);
      }
    }
  }
  return true;
}

}  // namespace quorlin::fs::hfs::lz
