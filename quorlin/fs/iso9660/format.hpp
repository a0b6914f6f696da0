// ISO 9660 on-disk structures: directory records (with their Rock Ridge
// entries), the volume descriptors as the recogniser reads them, and their
// texts and dates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorlin/fs/iso9660.hpp"

namespace quorlin::fs::iso9660 {

// A parsed directory record.
struct Rec {
  std::vector<uint8_t> ident;          // file identifier bytes
  std::optional<std::string> rr_name;  // Rock Ridge NM
  std::optional<std::string> link;     // Rock Ridge SL target
  std::optional<Time> recorded;
  uint32_t extent = 0;                 // first logical block
  uint32_t length = 0;                 // data length, bytes
  uint8_t ear_length = 0;              // extended attribute record, blocks
  uint8_t flags = 0;                   // bit 1: directory; bit 7: more records of the file follow
  uint8_t record_length = 0;
  // Rock Ridge: the record's system use area starts with a SUSP "SP" entry
  // (only the root's "." record has one) and holds Rock Ridge entries.
  bool susp = false;
  bool rock_ridge = false;
  // Rock Ridge folder relocation: a "CL" record stands in the folder's true
  // place and names where the folder was moved; the moved folder's own
  // record carries "RE".
  std::optional<uint32_t> child_link;
  bool relocated = false;
  // zisofs ("ZF", algorithm "pz"): the file's data are zlib blocks behind a
  // header and a block-pointer table; this is the size they inflate to.
  std::optional<uint32_t> zisofs_size;

  bool is_dir() const { return (flags & 0x02) != 0; }
  bool continued() const { return (flags & 0x80) != 0; }
};

// What the recogniser finds: the volume as recognised, and what opening it
// needs.
struct Probe {
  Recognized recognized;
  uint32_t root_extent = 0;
  uint32_t block_size = 0;
  bool joliet = false;      // the Joliet tree is the one listed
  bool rock_ridge = false;  // the primary tree carries Rock Ridge entries
};

// The volume descriptors at 32 KiB; nothing when they hold no usable
// primary descriptor. Never fails.
std::optional<Probe> probe(const io::BlockIo& device);

// One directory record from the start of `b`; nothing when it is malformed.
// Without a device, continuation areas ("CE") are not followed.
std::optional<Rec> parse_record(std::span<const uint8_t> b);

// The same, following continuation areas on the device (logical blocks of
// `block_size` bytes), so that long Rock Ridge names and links are whole.
std::optional<Rec> parse_record(std::span<const uint8_t> b, const io::BlockIo& device, uint32_t block_size);

// Big-endian UTF-16 up to the first 0 unit, trailing white space removed.
std::string utf16be(std::span<const uint8_t> b);

// A 17-byte descriptor date as "YYYY-MM-DD hh:mm:ss", or "-" when unset.
std::string vd_time(std::span<const uint8_t> b);

}  // namespace quorlin::fs::iso9660
