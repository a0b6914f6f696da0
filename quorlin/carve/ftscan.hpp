// The signature carver as the drive pass sees it: fed every chunk, it hands
// back finished finds and two side lists.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quorlin/carve/ftscan/parser.hpp"

namespace quorlin::scan {
struct ScanOptions;
}

namespace quorlin::scan::ftscan {

// The class of a sector: -1 partial, 0 data, 1 empty, 2 deep empty (an
// empty sector after 15 or more empty ones, `empty_run`).
int sector_class(std::span<const uint8_t> sector, int empty_run);

// How a carved file's end was decided.
inline constexpr uint8_t END_NONE = 0;         // no parser decided it (or the range ended)
inline constexpr uint8_t END_NEXT = 1;         // no parser: a new start or the sector's look
inline constexpr uint8_t END_TAIL = 2;         // the type's tail rule
inline constexpr uint8_t END_TEXT_RUN = 3;     // a text run of a type without a text kind
inline constexpr uint8_t END_BAD = 4;          // the parser gave up, agreed to close or was cut off
inline constexpr uint8_t END_STOP = 5;         // the parser found the file ended earlier
inline constexpr uint8_t END_EXACT = 6;        // finished at its declared end (also text-kind runs)
inline constexpr uint8_t END_SHORT = 7;        // finished short of its declared end

// One carved find; the scanner keeps it as a record until it can no
// longer change, then releases it.
struct Hit {
  Ext ext;             // all zero when nothing is known
  uint64_t start = 0;  // drive position of the file's first byte
  uint64_t size = 0;
  uint32_t type_code = 0;
  uint8_t score_mantissa = 0, score_exponent = 0;  // the recogniser's score of the start
  uint8_t end_state = END_NONE;
};
using Rec = Hit;

// The starts the recogniser finds in one chunk, by ascending offset from
// the chunk's first byte, over the sector positions below `end` (0, 512,
// 1,024, ...): an entry in `found` for each position where a start is
// found, and in `unsure` the positions left to the pass to search: those
// inside a text found before them (measuring a text reads on to its end,
// so measuring it again from each of its sectors would read it over and
// over; the pass steps over the rest of a text it found).
struct Starts {
  uint64_t end = 0;
  std::vector<std::pair<uint64_t, Match>> found;
  std::vector<uint64_t> unsure;
};

class FtScan {
 public:
  explicit FtScan(const ScanOptions& options);
  // A scanner over given descriptors (their parsers and checkers as bound).
  explicit FtScan(std::vector<Desc> descriptors);
  ~FtScan();
  FtScan(FtScan&&) noexcept;
  FtScan& operator=(FtScan&&) noexcept;
  // The chunk at `position`: `buffer` holds its `length` bytes and up to
  // 8 KiB after them. Answers the finds finished so far.
  // With `starts` (found in this same buffer by `starts()`), the pass
  // takes its finds from them instead of searching at each position again.
  std::vector<Hit> scan(uint64_t position, std::span<const uint8_t> buffer, uint64_t length,
                        const Starts* starts = nullptr);
  // Searches a chunk (the buffer and length `scan` is given) at every
  // sector position the pass may examine. The search reads nothing of the
  // scanner's state but its recognisers, which never change, so another
  // thread may run it while this one scans: the threads that read the
  // chunks find their starts, and the pass keeps only the work that
  // depends on what came before.
  Starts starts(std::span<const uint8_t> buffer, uint64_t length) const;
  // Ends every open find.
  std::vector<Hit> finish();

  // Zero regions (runs of at least 63 empty sectors) that can no longer
  // grow: (start, length). The caller takes them after each call.
  std::vector<std::pair<uint64_t, uint64_t>> empty_regions;
  // (start, type code) of MP4 finds removed because they lay inside
  // another file's data; the caller takes them after each call.
  std::vector<std::pair<uint64_t, uint32_t>> dropped;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorlin::scan::ftscan
