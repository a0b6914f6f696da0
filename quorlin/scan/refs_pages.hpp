// ReFS structures recognised anywhere on a drive: the page classifier, the
// quick B+ tree node test, and the band maps that translate a version 3
// volume's virtual cluster numbers into physical ones.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorlin::scan::scnfs {

// 0 none, 1 boot sector, 2 version 1 superblock, 3 version 3 superblock,
// 4 version 1 checkpoint, 5 version 3 checkpoint, 6 version 1 B+ tree page,
// 7 version 3 B+ tree page.
uint8_t refs_block(std::span<const uint8_t> bytes);

// Whether the bytes hold a B+ tree node that uses at most `limit` bytes.
bool rset_ok(std::span<const uint8_t> node, uint64_t limit);

struct Band {
  uint64_t start = 0, count = 0, base = 0;
  uint32_t unit = 0;
  bool operator==(const Band&) const = default;
};

// Inserts a band into a map sorted by start, merging where it can.
void add_band(std::vector<Band>& map, Band band);

// Rewrites virtual cluster numbers (band << shift | offset) as physical
// ones; true when every value was mapped.
bool refs2idxs(const std::vector<Band>& map, uint32_t shift, std::vector<uint64_t>& values);

}  // namespace quorlin::scan::scnfs
