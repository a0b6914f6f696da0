// Partition maps: the layout of a device as its map describes it, and the
// readers of the four maps (GPT, Apple Partition Map, MBR with its extended
// chain, BSD disklabel). Readers only read; a map that cannot be read is not
// found.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/io.hpp"
#include "quorlin/props.hpp"

namespace quorlin::partition {

// Map kinds. Only the first four are produced by a reader here.
enum class Scheme : uint8_t { Mbr = 0, Gpt = 1, Apm = 2, Bsd = 3, Ldm = 4, Lvm = 5, Mdadm = 6, None = 7 };

// "Master Boot Record", "GPT Header", "Apple Partition Map", "BSD Slice
// Table", "LDM", "LVM", "mdadm", "None".
std::string_view scheme_name(Scheme s);

struct PartitionInfo {
  std::string type;                      // display text of the partition type
  std::string name;
  std::vector<props::PropGroup> props;   // one group, "Partition"
  uint64_t offset = 0;                   // bytes from the device's start
  uint64_t size = 0;                     // bytes
  uint32_t number = 0;                   // the partition's number in its map
  bool active = false;                   // MBR boot flag
  bool container = false;                // MBR extended partition holding logical ones
  Scheme scheme = Scheme::Mbr;           // the map that produced the entry
};

struct Layout {
  std::vector<PartitionInfo> partitions;  // in map order
  std::vector<props::PropGroup> groups;   // the map's own group
  std::vector<std::string> warnings;      // in the order found
  std::optional<Scheme> scheme;           // absent when no map was found
};

// The first map found, trying GPT, Apple, MBR and BSD in that order; an
// empty layout when there is none. Never fails.
Layout parse(const io::BlockIo& device);

// A read-only window onto one partition of the device, named "Partition "
// and the partition's number, clipped to what the device holds past the
// partition's start (empty when the start lies at or past the end).
std::shared_ptr<io::SliceIo> open(io::Device device, const PartitionInfo& partition);

// "{} bytes ({} sectors)", the form of every offset and size row.
std::string bytes_sectors(uint64_t bytes, uint64_t sectors);

namespace mbr {

// One 16-byte partition entry of an MBR or extended boot record.
struct Entry {
  uint8_t status = 0;
  uint8_t type = 0;
  uint32_t start = 0;  // sectors
  uint32_t count = 0;  // sectors
  static Entry parse(std::span<const uint8_t> b);
};

std::optional<Layout> parse(const io::BlockIo& device);
// The partition of one primary or logical entry whose first sector is
// `start` (already made absolute for logical ones).
PartitionInfo part(const io::BlockIo& device, uint32_t number, const Entry& entry, uint64_t start);
// Appends the warnings for partitions past the device's end and for
// overlapping partitions (containers are left out of the overlap test).
void check(const io::BlockIo& device, Layout& layout);
// "07 (NTFS/HPFS/exFAT)".
std::string type_name(uint8_t type);
// Extended partition types (0x05, 0x0F, 0x85).
bool is_extended(uint8_t type);

}  // namespace mbr

namespace bsd {
std::optional<Layout> parse(const io::BlockIo& device);
// "unused", "swap", "4.2BSD", "MSDOS", or the number.
std::string type_name(uint8_t type);
}  // namespace bsd

namespace gpt {

// What is kept of a valid GPT header.
struct Header {
  std::string disk_guid;
  uint64_t sector = 0;            // where the header was read
  uint64_t alternate = 0;         // the other header's sector
  uint32_t entries = 0;
  uint32_t entry_size = 0;
  std::vector<uint8_t> array;     // the whole entry array
};

// The header at `sector` when its signature, fields and both checksums hold.
std::optional<Header> read_header(const io::BlockIo& device, uint64_t sector);
std::optional<Layout> parse(const io::BlockIo& device);
// The name of a known type GUID, else the GUID text itself.
std::string type_name(std::string_view guid);

}  // namespace gpt

namespace apm {
std::optional<Layout> parse(const io::BlockIo& device);
}  // namespace apm

}  // namespace quorlin::partition
