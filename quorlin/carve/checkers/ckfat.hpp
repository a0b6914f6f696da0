// FAT and exFAT directory-sector statistics and FAT-table recognisers, on
// raw sectors: the record scans use them to tell directory entries and FAT
// tables from other data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quorlin::scan::ftscan {
struct Match;
}

namespace quorlin::scan::ftscan::ckfat {

inline constexpr uint32_t kModeFat = 0x20;
inline constexpr uint32_t kModeExfat = 0x40;

struct Label {
  uint8_t kind = 0;  // 0: 11 bytes of a FAT label; 1: UTF-16LE units of an exFAT label
  std::vector<uint8_t> bytes;
};

// The statistics of one directory sector (exFAT: of a run of sectors).
struct Ds {
  std::vector<uint32_t> folder_clusters;
  std::vector<uint32_t> file_clusters;
  std::vector<std::pair<uint64_t, uint64_t>> file_details;  // (size, FILETIME or 0)
  std::optional<Label> label;
  uint64_t file_time = 0;

  int32_t entries = 0, non_empty = 0, after_gap = 0, bad_attributes = 0, bad_chars = 0, bad_times = 0,
          bad_clusters = 0;
  int32_t dot_cluster = 0, dot_position = -1, dotdot_cluster = 0;
  int32_t long_names = 0, dot_entries = 0;
  int32_t bitmaps = 0, upcases = 0, labels = 0, code6 = 0, files = 0, secondaries = 0, pads = 0;
  int32_t complete_sets = 0, checksum_matches = 0, unrecognised = 0, pattern_faults = 0, broken_sets = 0,
          reserved_faults = 0;
  bool have_dot = false;

  uint32_t mode = kModeFat;
  uint32_t limit = 0x0FFFFFFF;

  // exFAT set state, kept across parse calls.
  uint32_t name_stage = 0;
  int32_t secondaries_expected = 0, names_expected = 0;
  uint16_t stored_checksum = 0, running_checksum = 0;
  uint8_t in_set = 0, folder = 0, checksum_off = 0;

  uint32_t highest_cluster = 0;

  void parse(std::span<const uint8_t> bytes, size_t length);
  int32_t quality() const;
  void vname(std::span<const uint8_t> units, size_t count);

 private:
  void clear();
  void fat_entry(std::span<const uint8_t> e, size_t k);
  void exfat_entry(std::span<const uint8_t> e);
  void end_set();
  void take_cluster(uint64_t c, uint64_t size);
  void record(uint32_t c, uint64_t size, uint64_t time);
};

// A FAT date and time as a FILETIME; 0 when invalid.
uint64_t fat_time(uint16_t date, uint16_t time, uint8_t hundredths);

struct Rcg {
  uint32_t ok = 0;
  uint32_t examined = 0;
  uint32_t width = 0;
  uint32_t base = 0;
  bool operator==(const Rcg&) const = default;
};

Rcg fat_rcg_bits(uint32_t width, std::span<const uint8_t> bytes, size_t available, size_t examined, bool strong);
Rcg fat_rcg(std::span<const uint8_t> bytes, size_t available, size_t examined, bool first_sector);

// The first sector of a FAT12 or FAT16 table whose volume's files take few
// clusters, which the density tests of fat_rcg pass over since most of its
// entries are free: entry 0 holds the media byte, entry 1 the end-of-chain
// mark, and every other used entry lies on a chain that ends inside the
// sector. A link past the sector or to a free or bad entry, a second link
// to one entry, a loop or a reserved value makes it none at that width.
struct FirstSector {
  uint32_t width = 0;          // 12 or 16
  uint32_t entries = 0;        // whole entries in the sector
  std::vector<uint32_t> chain;  // per entry: the length of the chain that starts there, else 0
};
// Every width at which the sector reads as such a first sector, 16 bits
// first. A table whose used entries are all end-of-chain marks reads at
// both widths for some counts of them (13 at 16 bits read as 18 at 12); the
// folders that name the chains' first clusters tell which it is.
std::vector<FirstSector> first_table_readings(std::span<const uint8_t> sector);

// Checkers of FAT, NTFS and partition-map structures: on a match they
// fill `m` with the structure's type code and answer true.
bool check_fat_dir(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_fat_table(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_fat_boot(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_mbr(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_gpt(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_bsd(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_ntfs_boot(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_ntfs_mft(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_ntfs_rp(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);
bool check_ntfs_dir(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run);

}  // namespace quorlin::scan::ftscan::ckfat
