// The HFS, HFS+ and HFSX reader: classic HFS volumes, HFS+ and its
// case-sensitive form HFSX, also embedded in an HFS wrapper; compressed
// files, hard links, extended attributes, deleted records and a catalog
// rebuilt from its nodes when its B-tree is damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorlin::fs::hfs {

// Seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DD HH:MM:SS" in UTC;
// "-" for 0 and for dates outside the years 1 to 9999.
std::string fmt_unix(int64_t seconds);

// Mac OS Roman bytes as UTF-8, one character a byte.
std::string mac_roman(std::span<const uint8_t> bytes);

}  // namespace quorlin::fs::hfs
