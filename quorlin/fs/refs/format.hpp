// On-disk structures of ReFS and the decoders of its rows, records and
// allocator bitmaps (inside the reader and its tests only).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::refs {

using Bytes = std::span<const uint8_t>;

inline constexpr uint64_t kRootId = 0x600;
inline constexpr uint64_t kFileIdBase = 0x8000000000000000ull;
inline constexpr uint64_t kMetaIdBase = 0xC000000000000000ull;
inline constexpr uint64_t kV1Unit = 16384;

inline constexpr char kCorrupt[] =
    "The selected disk does not contain any supported file systems or the file system is corrupted.";

// A page reference: four cluster numbers (1.x: the block number, three 0).
using Ref = std::array<uint64_t, 4>;

// One row of a tree walk: a copy of its bytes and two flags.
struct Rec {
  std::vector<uint8_t> bytes;
  bool deleted = false;
  bool raw = false;  // from a node read in raw mode: key and value unreliable
};

// A stream header as the row value holds it: refused (none), data kept
// elsewhere (no bytes) or the bytes in place.
struct Resident {
  uint64_t size = 0;
  std::optional<std::vector<uint8_t>> data;
};

// One allocator record.
struct BmRec {
  std::vector<uint8_t> bits;
  uint64_t start = 0, count = 0, unit = 1, nbits = 0;
  uint8_t state = 0;  // 0 free, 1 allocated, 2 the bitmap decides
};

enum class Bm : uint8_t { Used = 0, Free = 1, Unmapped = 2 };

struct Piece {
  uint64_t start = 0, end = 0;
  Bm state = Bm::Unmapped;
  bool operator==(const Piece&) const = default;
};

// The descriptor words a page reference may carry.
inline bool descriptor_ok(uint32_t word) {
  return word == 0x08000000 || word == 0x08010000 || word == 0x08020000 || word == 0x08020001;
}
// At least two of the three header words of a 1.x metadata block hold their
// expected values (0 at 0x10, 1 at 0x20, 0 at 0x28).
inline bool v1_header(std::span<const uint8_t> b) {
  return int(bytes::le64(b, 0x10) == 0) + int(bytes::le64(b, 0x20) == 1) + int(bytes::le64(b, 0x28) == 0) >= 2;
}

// Row framing.
bool well_formed(Bytes node, uint64_t x);  // a row at node offset x
Bytes kv_key(Bytes row);
Bytes kv_value(Bytes row);  // empty when the value does not lie in the row
bool usable(Bytes row);     // at least 16 bytes, key and value inside

std::optional<Resident> resident(Bytes value);
void fill_times(FileEntry& e, uint64_t created, uint64_t modified, uint64_t accessed);
std::string object_name(uint64_t id);
std::optional<BmRec> bm_rec(Bytes value, bool v3);
std::vector<Piece> classify(std::span<const BmRec> recs, uint64_t lo, uint64_t hi);
// The lower-case form of a name by the Unicode simple mapping.
std::string fold_case(std::string_view utf8);

}  // namespace quorlin::fs::refs
