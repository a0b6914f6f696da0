// The HFS, HFS+ and HFSX reader: classic HFS volumes, HFS+ and its
// case-sensitive form HFSX, also embedded in an HFS wrapper; compressed
// files, hard links, extended attributes, deleted records and a catalog
// rebuilt from its nodes when its B-tree is damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::hfs {

// Recognises an HFS, HFS+ or HFSX volume (also HFS+ inside an HFS wrapper);
// never fails.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume on the device.
Result<std::unique_ptr<FileSystem>> open(io::Device device);

// Describes an HFS+/HFSX volume header (the 512 bytes at 1024) of a volume
// that starts `wrapper_offset` bytes into its device, named `name`.
std::optional<Recognized> volume_header(std::span<const uint8_t> header, uint64_t wrapper_offset,
                                        const std::string& name);

// The byte offset of the HFS+ volume embedded in an HFS master directory block.
uint64_t wrapper_offset(std::span<const uint8_t> mdb);

// Decodes one chunk of a compressed file of compression type 3/4 (zlib),
// 7/8 (LZVN) or 11/12 (LZFSE) to at most `expected` bytes; nothing when it
// does not decode.
std::optional<std::vector<uint8_t>> decmp_chunk(uint32_t type, std::span<const uint8_t> chunk, uint64_t expected);

// Seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DD HH:MM:SS" in UTC;
// "-" for 0 and for dates outside the years 1 to 9999.
std::string fmt_unix(int64_t seconds);

// Mac OS Roman bytes as UTF-8, one character a byte.
std::string mac_roman(std::span<const uint8_t> bytes);

}  // namespace quorlin::fs::hfs
