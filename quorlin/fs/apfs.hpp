// The APFS reader: a container with its volumes, snapshots and older
// checkpoints, presented as one opened file system whose root lists one
// folder per volume or snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::apfs {

// Whether the device holds an APFS container; never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the container without a password (encrypted volumes stay locked).
Result<std::unique_ptr<FileSystem>> open(io::Device device);

// Opens the container; with a password, encrypted volumes whose keybags
// unwrap with it are unlocked.
Result<std::unique_ptr<FileSystem>> open_inner(io::Device device,
                                               std::optional<std::span<const uint8_t>> password);

// A (start, length) range of bytes or blocks.
struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const Range&) const = default;
};

// The parts of `ranges` that no cut covers, ascending, with touching or
// overlapping pieces joined. Ends that overflow count as 2^64 - 1.
std::vector<Range> cut_ranges(std::vector<Range> ranges, std::vector<Range> cuts);

// The 16 bytes in stored order as upper-case 8-4-4-4-12 hexadecimal groups.
std::string uuid_str(std::span<const uint8_t> b);

// Decodes the data of one compression type (1, 3, 4, 7, 8, 11, 12) to at
// most `limit` bytes; none when the type is unknown or the data damaged.
std::optional<std::vector<uint8_t>> decode(uint32_t type, std::span<const uint8_t> data, uint64_t limit);

// File ids: rows 0 to 254 keep the packing ((row + 1) << 56) |
// (context << 48) | (object id & 0xFFFF_FFFF_FFFF). Rows from 255 up have a
// zero top byte, (row - 254) in bits 40-55, the context in bits 32-39 and
// the low 32 bits of the object id (objects above 2^32 are not reachable in
// those rows).
struct IdParts {
  size_t row = 0;
  uint8_t context = 0;
  uint64_t object = 0;
};
inline constexpr size_t kMaxRows = 254 + 0xFFFF + 1;
// None when the row cannot be packed, or the object does not fit its field.
std::optional<FileId> pack_id(size_t row, uint8_t context, uint64_t object);
// None for the container root (0).
std::optional<IdParts> unpack_id(FileId id);

}  // namespace quorlin::fs::apfs

namespace quorlin::fs::apfs {

// The root folder id of a row of an opened container: the `volume`-th live
// volume (counting from 0 in row order), or its snapshot named `snapshot`.
// None when the file system is not an APFS container or there is no such row.
std::optional<FileId> row_root(const FileSystem& fs, size_t volume, const std::optional<std::string>& snapshot);

}  // namespace quorlin::fs::apfs
