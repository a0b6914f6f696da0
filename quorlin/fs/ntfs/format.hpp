// NTFS on-disk structures and their parses: the boot sector, FILE records
// and attributes, runlists, $FILE_NAME values and index entries, LZNT1
// blocks. Inside the reader (and its tests) only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/ntfs.hpp"

namespace quorlin::fs::ntfs {

// Attribute type codes the reader asks for.
inline constexpr uint32_t kStandardInfo = 0x10;
inline constexpr uint32_t kAttrList = 0x20;
inline constexpr uint32_t kFileName = 0x30;
inline constexpr uint32_t kSecurityDesc = 0x50;
inline constexpr uint32_t kVolumeName = 0x60;
inline constexpr uint32_t kVolumeInfo = 0x70;
inline constexpr uint32_t kData = 0x80;
inline constexpr uint32_t kIndexRoot = 0x90;
inline constexpr uint32_t kIndexAlloc = 0xA0;
inline constexpr uint32_t kEa = 0xE0;

// The boot sector's geometry.
struct Boot {
  uint64_t total_sectors = 0;
  uint64_t mft_lcn = 0;
  uint64_t mirror_lcn = 0;
  uint64_t record_size = 0;
  uint64_t index_size = 0;
  uint64_t serial = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;

  // None for anything that is not an acceptable NTFS boot sector.
  static std::optional<Boot> parse(bytes::Bytes b);
  uint64_t cluster_size() const { return uint64_t(bytes_per_sector) * sectors_per_cluster; }
  uint64_t cluster_count() const { return sectors_per_cluster ? total_sectors / sectors_per_cluster : 0; }
};

// One attribute of one FILE record.
struct Attr {
  std::string name;
  RunList runs;
  std::optional<std::vector<uint8_t>> resident;
  uint64_t start_vcn = 0;
  uint64_t size = 0;
  uint64_t init_size = 0;
  uint64_t alloc_size = 0;
  uint32_t type_code = 0;
  uint16_t flags = 0;
  uint8_t compression_unit = 0;
};

// One parsed FILE record: its attributes, then those of its extensions.
struct Record {
  std::vector<Attr> attrs;
  uint64_t base = 0;
  uint16_t seq = 0;
  bool in_use = false;
  bool is_dir = false;
};

// The merged view of every piece of one attribute stream.
struct Stream {
  RunList runs;
  std::optional<std::vector<uint8_t>> resident;
  uint64_t size = 0;
  uint64_t init_size = 0;
  uint64_t unit_clusters = 0;
  bool compressed = false;
};

// A $FILE_NAME value, with the file reference when it came from an index.
struct IdxEntry {
  std::string name;
  uint64_t record = 0;
  uint64_t parent = 0;
  uint64_t size = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t mft_changed = 0;
  uint64_t accessed = 0;
  uint32_t flags = 0;
  uint16_t seq = 0;
  uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
};

using Version = std::pair<uint8_t, uint8_t>;

// The located master file table; immutable once loaded.
struct Mft {
  RunList runs;
  Boot boot;
  uint64_t size = 0;

  static std::optional<Mft> load(const io::BlockIo& device, const Boot& boot);
  // The record's bytes as stored (no fixups applied).
  std::optional<std::vector<uint8_t>> raw(const io::BlockIo& device, uint64_t number) const;
  // The parsed record with the attributes of its extension records.
  std::optional<Record> record(const io::BlockIo& device, uint64_t number) const;
  // The volume label and version from $Volume; never fails.
  std::pair<std::string, std::optional<Version>> volume_info(const io::BlockIo& device) const;
  uint64_t record_count() const { return boot.record_size ? size / boot.record_size : 0; }
};

// Checks and undoes the update sequence of a FILE or INDX block in place.
bool apply_fixups(std::span<uint8_t> block);
std::optional<Record> parse_record(std::span<uint8_t> block, const Boot& boot);
void parse_attrs(bytes::Bytes record, uint64_t cluster_count, std::vector<Attr>& attrs);
RunList parse_runs(bytes::Bytes runlist, uint64_t cluster_count);
// The sizes are bounded by what the stream can hold: its allocated size
// and, given the cluster size, the clusters its runs span (a hostile data
// size of 2^62 on a small volume would otherwise read as endless zeros).
std::optional<Stream> stream(std::span<const Attr> attrs, uint32_t type, std::string_view name,
                             uint64_t cluster_size = 0);
// Fills the whole buffer with the stream bytes at `offset` of the runs;
// holes and everything past the last run read as zeros.
Result<void> read_runs(const io::BlockIo& device, std::span<const ClusterRun> runs, uint64_t cluster_size,
                       uint64_t offset, std::span<uint8_t> buffer);

std::optional<IdxEntry> parse_file_name(bytes::Bytes value);
std::optional<IdxEntry> best_file_name(std::span<const Attr> attrs);
void parse_index_entries(bytes::Bytes area, uint64_t record_limit, std::vector<IdxEntry>& out);
std::vector<uint8_t> lznt1_decompress(bytes::Bytes in, size_t limit);

std::vector<props::PropGroup> props_for(const Boot& boot, const std::string& label,
                                        const std::optional<Version>& version);

}  // namespace quorlin::fs::ntfs
