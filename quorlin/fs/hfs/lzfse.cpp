// LZFSE: LZ77 triples (literal length, match length, distance) and literal
// bytes, each coded with finite-state entropy tables that every block
// carries in its header.
#include <array>
#include <bit>
#include <cstddef>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/hfs/lz.hpp"

namespace quorlin::fs::hfs::lz {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;
using Src = std::span<const uint8_t>;

// Each set of frequencies may sum to at most its state count, which bounds the decoding table
// built from it. The counts are powers of two, so a step reads at most 10 state bits for a
// literal, 6 for L or M and 8 for D.
constexpr uint32_t kLiteralStates = 1024;
constexpr uint32_t kLStates = 64, kMStates = 64, kDStates = 256;
constexpr uint32_t kMaxLiterals = 40000, kMaxMatches = 10000;
constexpr size_t kV1HeaderSize = 770;
// The order is L symbols from 0, M from 20, D from 40 and literals from 104. As 16-bit values from
// byte 50 on, the 360 frequencies end at 770, the version 1 header size.
constexpr int kFreqCount = 20 + 20 + 64 + 256;

constexpr std::array<uint8_t, 20> kLExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr std::array<uint8_t, 20> kMExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};

// A symbol covers 2^extra values, and its range begins where the previous one ends. L symbol 16
// begins at 16 with 2 extra bits, so 17 begins at 20, 18 at 28 and 19 at 60.
template <size_t N>
constexpr std::array<int32_t, N> bases(const std::array<uint8_t, N>& extra) {
  std::array<int32_t, N> b{};
  for (size_t s = 1; s < N; ++s) b[s] = b[s - 1] + (int32_t(1) << extra[s - 1]);
  return b;
}
constexpr std::array<uint8_t, 64> d_extra() {
  std::array<uint8_t, 64> e{};
  for (size_t s = 0; s < 64; ++s) e[s] = uint8_t(s / 4);
  return e;
}
constexpr auto kDExtra = d_extra();
constexpr auto kLBase = bases(kLExtra);
constexpr auto kMBase = bases(kMExtra);
constexpr auto kDBase = bases(kDExtra);
static_assert(kLBase[19] == 60 && kMBase[19] == 312 && kDBase[63] == 229372);

// The backward bit reader over one payload: bytes at and after `pos` have
// been taken; the accumulator holds `count` valid bits (56 to 63 after a
// refill).
struct BitIn {
  Src src;
  size_t start = 0;
  size_t pos = 0;
  uint64_t accum = 0;
  int count = 0;

  // Starts at the end of a payload; `bits` is minus the number of unused top bits there. With -3,
  // 8 bytes are loaded and 61 bits are valid. With 0 only 7 bytes are loaded, since `count` must
  // stay below 64 for the shifts here and in flush. Unused bits that are not zero fail.
  static std::optional<BitIn> make(Src src, size_t start, size_t pos, int32_t bits) {
    if (bits > 0 || bits < -8) return std::nullopt;
    const size_t load = bits == 0 ? 7 : 8;
    if (pos > src.size() || pos < start || pos - start < load) return std::nullopt;
    BitIn in{src, start, pos - load, 0, bits == 0 ? 56 : 64 + bits};
    for (size_t i = 0; i < load; ++i) in.accum |= uint64_t(src[in.pos + i]) << (8 * i);
    if (in.accum >> in.count) return std::nullopt;
    return in;
  }

  // Steps `pos` back by as many whole bytes as fit and puts them below the bits still held: a
  // count of 40 takes 2 bytes and becomes 56. Fails without moving when that would cross `start`.
  bool flush() {
    const int k = (63 - count) / 8;
    if (static_cast<size_t>(k) > pos - start) return false;
    pos -= static_cast<size_t>(k);
    if (k == 0) return true;
    uint64_t in = 0;
    for (int i = 0; i < k; ++i)
      if (pos + i < src.size()) in |= uint64_t(src[pos + i]) << (8 * i);
    accum = (accum << (8 * k)) | in;
    count += 8 * k;
    return true;
  }

  // Takes the highest n bits and clears them, so that the accumulator stays below 2^count and the
  // next flush can shift it up without stale bits.
  std::optional<uint64_t> pull(int n) {
    if (n == 0) return 0;
    if (n > count) return std::nullopt;
    const uint64_t v = accum >> (count - n);
    count -= n;
    accum &= (uint64_t(1) << count) - 1;
    return v;
  }
};

struct LiteralEntry {
  int8_t bits;
  uint8_t symbol;
  int16_t delta;
};

struct ValueEntry {
  uint8_t total_bits;
  uint8_t value_bits;
  int16_t delta;
  int32_t base;
};

int clz32(uint32_t v) { return std::countl_zero(v); }

// Gives a symbol of frequency f exactly f consecutive states. Their next-state ranges together
// cover 0 to 1023 once, so a frequent symbol costs few bits. The sum is tested before entries are
// added, so the table never exceeds 1024; a smaller sum leaves a shorter table, and states past
// its end fail when used.
bool literal_table(std::span<const uint16_t> freq, std::vector<LiteralEntry>& table) {
  table.clear();
  uint32_t sum = 0;
  for (size_t s = 0; s < freq.size(); ++s) {
    const uint32_t f = freq[s];
    if (f == 0) continue;
    sum += f;
    if (sum > kLiteralStates) return false;
    const int k = clz32(f) - 21;
    // The first j0 states read k bits, the others k - 1. For f = 3, k is 9 and j0 is 1: state 0
    // reads 9 bits and leads to 512-1023, states 1 and 2 read 8 bits and lead to 0-255 and
    // 256-511.
    const uint32_t j0 = (2048u >> k) - f;
    for (uint32_t j = 0; j < f; ++j) {
      if (j < j0)
        table.push_back({int8_t(k), uint8_t(s), int16_t(((f + j) << k) - kLiteralStates)});
      else
        table.push_back({int8_t(k - 1), uint8_t(s), int16_t((j - j0) << (k - 1))});
    }
  }
  return true;
}

// Spreads the states as literal_table does, but over n of them, and adds the symbol's extra bits
// to the bits each step reads, so that value_decode gets both with one pull.
bool value_table(uint32_t n, std::span<const uint16_t> freq, std::span<const uint8_t> extra,
                 std::span<const int32_t> base, std::vector<ValueEntry>& table) {
  table.clear();
  uint32_t sum = 0;
  for (size_t s = 0; s < freq.size(); ++s) {
    const uint32_t f = freq[s];
    if (f == 0) continue;
    sum += f;
    if (sum > n) return false;
    const int k = clz32(f) - clz32(n);
    const uint32_t j0 = ((2 * n) >> k) - f;
    for (uint32_t j = 0; j < f; ++j) {
      if (j < j0)
        table.push_back({uint8_t(k + extra[s]), extra[s], int16_t(((f + j) << k) - n), base[s]});
      else
        table.push_back({uint8_t(k - 1 + extra[s]), extra[s], int16_t((j - j0) << (k - 1)), base[s]});
    }
  }
  return true;
}

// Decodes one value and advances `state`. The upper part of the pulled bits selects the next
// state, the low `value_bits` are added to the base. Only the lower bound of the next state is
// tested here; the upper one is tested when that state is used.
std::optional<int32_t> value_decode(int32_t& state, const std::vector<ValueEntry>& table, BitIn& in) {
  if (state < 0 || static_cast<size_t>(state) >= table.size()) return std::nullopt;
  const ValueEntry& e = table[static_cast<size_t>(state)];
  auto v = in.pull(e.total_bits);
  if (!v) return std::nullopt;
  const int64_t next = int64_t(e.delta) + int64_t(*v >> e.value_bits);
  if (next < 0) return std::nullopt;
  state = static_cast<int32_t>(next);
  return e.base + static_cast<int32_t>(*v & ((uint64_t(1) << e.value_bits) - 1));
}

bool copy_match(std::vector<uint8_t>& out, uint64_t distance, uint64_t length) {
  // The distance is checked even for an empty match.
  if (distance == 0 || distance > out.size()) return false;
  // Goes byte by byte because source and destination may overlap: "ab" with distance 2 and length
  // 5 grows by "ababa". The byte is copied out first, since push_back may move the buffer.
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = out[out.size() - distance];
    out.push_back(c);
  }
  return true;
}

// The fields of a version 1 or 2 block header.
struct BlockHeader {
  uint32_t raw_size = 0;
  uint32_t literal_count = 0;
  uint32_t match_count = 0;
  uint64_t literal_payload = 0;
  uint64_t lmd_payload = 0;
  int32_t literal_bits = 0;
  std::array<int32_t, 4> literal_state{};
  int32_t lmd_bits = 0;
  int32_t l_state = 0, m_state = 0, d_state = 0;
  uint64_t header_size = 0;
  std::array<uint16_t, kFreqCount> freq{};
};

std::optional<BlockHeader> v1_header(Src src, size_t p) {
  if (!bytes::fits(src, p, kV1HeaderSize)) return std::nullopt;
  BlockHeader h;
  h.raw_size = le32(src, p + 4);
  h.literal_count = le32(src, p + 12);
  h.match_count = le32(src, p + 16);
  h.literal_payload = le32(src, p + 20);
  h.lmd_payload = le32(src, p + 24);
  h.literal_bits = bytes::le32s(src, p + 28);
  for (size_t i = 0; i < 4; ++i) h.literal_state[i] = le16(src, p + 32 + 2 * i);
  h.lmd_bits = bytes::le32s(src, p + 40);
  h.l_state = le16(src, p + 44);
  h.m_state = le16(src, p + 46);
  h.d_state = le16(src, p + 48);
  for (size_t i = 0; i < kFreqCount; ++i) h.freq[i] = le16(src, p + 50 + 2 * i);
  h.header_size = kV1HeaderSize;
  return h;
}

// One frequency of a version 2 header from the low bits of `bits`: its
// value and its code length.
std::pair<uint16_t, int> freq_value(uint32_t bits) {
  const uint32_t b = bits & 31;
  // The low one bits choose the code, and the ranges join without gaps: 0-1, 2-3, 4-7, 8-23 and
  // 24-1047. For example 01011 has the low bits 011, so the value is 4 + 1 = 5 in 5 bits.
  if ((b & 1) == 0) return {uint16_t((b >> 1) & 1), 2};
  if ((b & 3) == 1) return {uint16_t(2 + ((b >> 2) & 1)), 3};
  if ((b & 7) == 3) return {uint16_t(4 + ((b >> 3) & 3)), 5};
  if ((b & 15) == 7) return {uint16_t(8 + ((bits >> 4) & 0xF)), 8};
  return {uint16_t(24 + ((bits >> 4) & 0x3FF)), 14};
}

std::optional<BlockHeader> v2_header(Src src, size_t p) {
  if (!bytes::fits(src, p, 32)) return std::nullopt;
  const uint64_t f0 = le64(src, p + 8), f1 = le64(src, p + 16), f2 = le64(src, p + 24);
  BlockHeader h;
  h.raw_size = le32(src, p + 4);
  h.header_size = f2 & 0xFFFFFFFF;
  // The fixed fields fill 32 bytes, so a smaller size would put `end` before the first frequency
  // byte.
  if (h.header_size < 32 || !bytes::fits(src, p, h.header_size)) return std::nullopt;
  h.literal_count = uint32_t(f0 & 0xFFFFF);
  h.literal_payload = (f0 >> 20) & 0xFFFFF;
  h.match_count = uint32_t((f0 >> 40) & 0xFFFFF);
  // Stored as 0 to 7 and shifted to -7 to 0, the form BitIn::make takes.
  h.literal_bits = int32_t((f0 >> 60) & 7) - 7;
  for (int i = 0; i < 4; ++i) h.literal_state[i] = int32_t((f1 >> (10 * i)) & 0x3FF);
  h.lmd_payload = (f1 >> 40) & 0xFFFFF;
  h.lmd_bits = int32_t((f1 >> 60) & 7) - 7;
  h.l_state = int32_t((f2 >> 32) & 0x3FF);
  h.m_state = int32_t((f2 >> 42) & 0x3FF);
  h.d_state = int32_t((f2 >> 52) & 0x3FF);
  // Without stored frequencies all stay zero and the tables come out empty, so such a block passes
  // only with no literals and no matches.
  if (h.header_size == 32) return h;
  size_t q = p + 32;
  const size_t end = p + static_cast<size_t>(h.header_size);
  uint32_t a = 0;
  int c = 0;
  for (auto& f : h.freq) {
    // Tops up to at least 25 bits while bytes remain, enough for the longest code of 14. Near the
    // end freq_value may see zeros in place of absent bits; the length test catches that.
    while (q < end && c + 8 <= 32) {
      a |= uint32_t(src[q++]) << c;
      c += 8;
    }
    auto [value, length] = freq_value(a);
    if (length > c) return std::nullopt;
    f = value;
    a >>= length;
    c -= length;
  }
  // The codes must use up the header, leaving less than one byte of padding.
  if (c >= 8 || q != end) return std::nullopt;
  return h;
}

// Decodes one version 1 or 2 block at `p` whose header is `h`; answers
// the position after the block.
std::optional<size_t> lzfse_fse_block(Src src, size_t p, const BlockHeader& h, std::vector<uint8_t>& out,
                                      uint64_t expected) {
  if (h.d_state > 255 || h.literal_count > kMaxLiterals || h.literal_count % 4 != 0 ||
      h.match_count > kMaxMatches || h.l_state > 63 || h.m_state > 63)
    return std::nullopt;
  // `out` never exceeds `expected`, because every kind of block is tested against the remainder
  // before it appends; the subtraction relies on that.
  if (h.raw_size > expected - out.size()) return std::nullopt;

  std::vector<LiteralEntry> lit_table;
  std::vector<ValueEntry> l_table, m_table, d_table;
  std::span<const uint16_t> freq(h.freq);
  if (!literal_table(freq.subspan(104, 256), lit_table)) return std::nullopt;
  if (!value_table(kLStates, freq.subspan(0, 20), kLExtra, kLBase, l_table) ||
      !value_table(kMStates, freq.subspan(20, 20), kMExtra, kMBase, m_table) ||
      !value_table(kDStates, freq.subspan(40, 64), kDExtra, kDBase, d_table))
    return std::nullopt;

  const uint64_t e1 = uint64_t(p) + h.header_size + h.literal_payload;
  const uint64_t e2 = e1 + h.lmd_payload;
  if (e2 > src.size()) return std::nullopt;

  std::vector<uint8_t> literals;
  literals.reserve(h.literal_count);
  {
    // The literal reader may load bytes from before its payload, so a payload shorter than 8 bytes
    // still works. The L, M, D reader below is bounded by e1 and needs at least 7 bytes, even in a
    // block without matches.
    auto in = BitIn::make(src, 0, static_cast<size_t>(e1), h.literal_bits);
    if (!in) return std::nullopt;
    auto state = h.literal_state;
    for (uint32_t i = 0; i < h.literal_count / 4; ++i) {
      // Four interleaved states each give one literal per round. They read at most 4 * 10 = 40
      // bits, within the 56 that one refill guarantees.
      if (!in->flush()) return std::nullopt;
      for (auto& st : state) {
        if (st < 0 || static_cast<size_t>(st) >= lit_table.size()) return std::nullopt;
        const LiteralEntry& e = lit_table[static_cast<size_t>(st)];
        auto v = in->pull(e.bits);
        if (!v) return std::nullopt;
        const int64_t next = int64_t(e.delta) + int64_t(*v);
        if (next < 0) return std::nullopt;
        st = static_cast<int32_t>(next);
        literals.push_back(e.symbol);
      }
    }
  }

  auto in = BitIn::make(src, static_cast<size_t>(e1), static_cast<size_t>(e2), h.lmd_bits);
  if (!in) return std::nullopt;
  const uint64_t end = out.size() + h.raw_size;
  if (h.match_count == 0) {
    if (out.size() != end) return std::nullopt;
    return static_cast<size_t>(e2);
  }
  int64_t distance = -1;
  size_t cursor = 0;
  int32_t ls = h.l_state, ms = h.m_state, ds = h.d_state;
  for (uint32_t i = 0; i < h.match_count; ++i) {
    // One refill serves the whole triple: at most 14 bits for L, 17 for M and 23 for D, 54
    // together. All three share the stream, so their order is fixed.
    if (!in->flush()) return std::nullopt;
    auto l = value_decode(ls, l_table, *in);
    if (!l) return std::nullopt;
    auto m = value_decode(ms, m_table, *in);
    if (!m) return std::nullopt;
    auto d = value_decode(ds, d_table, *in);
    if (!d) return std::nullopt;
    // A zero repeats the previous distance. It starts at -1 in each block, so a first triple with
    // zero fails.
    if (*d != 0) distance = *d;
    const uint64_t L = static_cast<uint64_t>(*l), M = static_cast<uint64_t>(*m);
    // Tested before anything is appended, so a triple can pass neither the block's declared size
    // nor the decoded literals. Literals left over at the end are ignored.
    if (out.size() + L + M > end || cursor + L > literals.size()) return std::nullopt;
    out.insert(out.end(), literals.begin() + cursor, literals.begin() + cursor + L);
    cursor += L;
    if (distance < 0 || !copy_match(out, static_cast<uint64_t>(distance), M)) return std::nullopt;
  }
  if (out.size() != end) return std::nullopt;
  return static_cast<size_t>(e2);
}

}  // namespace

// Runs block after block into one buffer, so matches can reach into earlier blocks. Only the end
// marker gives success; a source that stops without it fails.
std::optional<std::vector<uint8_t>> lzfse_decode(std::span<const uint8_t> src, uint64_t expected) {
  std::vector<uint8_t> out;
  size_t p = 0;
  const size_t len = src.size();
  for (;;) {
    if (!bytes::fits(len, p, 4)) return std::nullopt;
    if (src[p] != 'b' || src[p + 1] != 'v' || src[p + 2] != 'x') return std::nullopt;
    switch (src[p + 3]) {
      case '$': return out;
      case '-': {
        if (!bytes::fits(len, p, 8)) return std::nullopt;
        const uint32_t n = le32(src, p + 4);
        if (n > expected - out.size() || !bytes::fits(len, p + 8, n)) return std::nullopt;
        out.insert(out.end(), src.begin() + p + 8, src.begin() + p + 8 + n);
        p += 8 + n;
        break;
      }
      case 'n': {
        if (!bytes::fits(len, p, 12)) return std::nullopt;
        const uint32_t n = le32(src, p + 4);
        const uint32_t s = le32(src, p + 8);
        if (n > expected - out.size() || !bytes::fits(len, p + 12, s)) return std::nullopt;
        const size_t before = out.size();
        // lzvn_decode also succeeds when its end opcode comes early, so the size is compared too.
        // The position then moves by the stored payload size, however much of it was read.
        if (!lzvn_decode(src.subspan(p + 12, s), out, n) || out.size() != before + n) return std::nullopt;
        p += 12 + s;
        break;
      }
      case '1':
      case '2': {
        auto h = src[p + 3] == '1' ? v1_header(src, p) : v2_header(src, p);
        if (!h) return std::nullopt;
        auto next = lzfse_fse_block(src, p, *h, out, expected);
        if (!next) return std::nullopt;
        p = *next;
        break;
      }
      default: return std::nullopt;
    }
  }
}

}  // namespace quorlin::fs::hfs::lz
