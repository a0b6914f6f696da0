// Checksums used by the on-disk formats and the scan-result file.
#pragma once

#include <cstdint>
#include <span>

namespace quorlin::checksum {

// CRC-32 (IEEE, as zlib computes it); `crc` continues an earlier value.
uint32_t crc32(std::span<const uint8_t> data, uint32_t crc = 0);

// CRC-32C (Castagnoli), the raw register update: the caller chooses the
// seed and whether to invert the result. `crc32c(data)` is the common
// form (seed ~0, final inversion), e.g. ext4 and Btrfs metadata checks
// start from ~0 and some formats keep the register uninverted.
uint32_t crc32c_update(uint32_t reg, std::span<const uint8_t> data);
// The table-driven form that crc32c_update falls back to where the
// processor has no CRC-32C instruction.
uint32_t crc32c_update_portable(uint32_t reg, std::span<const uint8_t> data);
inline uint32_t crc32c(std::span<const uint8_t> data, uint32_t seed = 0xFFFFFFFFu, bool invert = true) {
  uint32_t r = crc32c_update(seed, data);
  return invert ? ~r : r;
}

// CRC-64 as xz computes it (ECMA-182 polynomial, reflected, inverted).
uint64_t crc64_xz(std::span<const uint8_t> data, uint64_t crc = 0);

// xxHash64 of the data with a seed (libxxhash).
uint64_t xxhash64(std::span<const uint8_t> data, uint64_t seed = 0);

// Adler-32 as zlib computes it; starts from 1.
uint32_t adler32(std::span<const uint8_t> data, uint32_t adler = 1);

}  // namespace quorlin::checksum
