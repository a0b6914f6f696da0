// Types shared inside the ISO 9660 reader.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quorlin/fs/iso9660.hpp"

namespace quorlin::fs::iso9660 {

constexpr bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr bool valid_date(int year, unsigned month, unsigned day) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  return day <= kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
}

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The 7-byte recording date of a directory record, as UTC.
std::optional<Time> record_time(std::span<const uint8_t> t);

// The opened volume.
class Iso9660 final : public FileSystem {
 public:
  Iso9660(const Probe& p, io::Device device);

  FsKind kind() const override { return FsKind::Iso9660; }
  std::string label() const override { return label_; }
  std::vector<props::PropGroup> props() const override { return props_; }
  FileId root() const override { return root_; }
  Result<std::vector<FileEntry>> list(FileId dir) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return device_; }
  uint32_t block_size() const override { return block_size_; }

 private:
  FileEntry entry_of(const Rec& r, FileId dir) const;
  // The folder's entries; `moved` counts the relocated folders' records
  // left out (they are listed in their true places).
  Result<std::vector<FileEntry>> list_dir(FileId dir, size_t& moved);
  bool is_relocation_folder(const FileEntry& e);

  std::string label_;
  std::vector<props::PropGroup> props_;
  io::Device device_;
  uint32_t block_size_;
  uint32_t root_;
  bool joliet_;
  bool rock_ridge_;
};

}  // namespace quorlin::fs::iso9660
