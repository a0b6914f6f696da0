// The signature carver as the drive pass sees it: fed every chunk, it hands
// back finished finds and two side lists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace quorlin::scan {
struct ScanOptions;
}

namespace quorlin::scan::ftscan {

// The class of a sector: -1 partial, 0 data, 1 empty, 2 deep empty (an
// empty sector after 15 or more empty ones, `empty_run`).
int sector_class(std::span<const uint8_t> sector, int empty_run);

// One carved find.
struct Hit {
  uint64_t start = 0;  // drive position of the file's first byte
  uint64_t size = 0;
  uint32_t type_code = 0;
  uint8_t flag = 0;  // how its end was decided: 0 none yet, 1 by the next start
};

class FtScan {
 public:
  explicit FtScan(const ScanOptions& options);
  ~FtScan();
  FtScan(FtScan&&) noexcept;
  FtScan& operator=(FtScan&&) noexcept;
  // The chunk at `position`: `buffer` holds its `length` bytes and up to
  // 8 KiB after them. Answers the finds finished so far.
  std::vector<Hit> scan(uint64_t position, std::span<const uint8_t> buffer, uint64_t length);
  // Ends every open find.
  std::vector<Hit> finish();

  // Regions of at least 63 empty sectors judged so far: (start, length).
  std::vector<std::pair<uint64_t, uint64_t>> empty_regions;
  // (position, type code) of finds dropped while merging.
  std::vector<std::pair<uint64_t, uint32_t>> dropped;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorlin::scan::ftscan
