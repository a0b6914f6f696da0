// The carving scanner's inner state: open files with their parsers, the
// records of found files, the tail list, zero regions and what it learns of
// the volume's cluster grid. The pass over a buffer lives in ftscan.cpp;
// what happens to open files at a position in open_files.cpp.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftscan.hpp"
#include "quorlin/carve/ftscan/parser.hpp"
#include "quorlin/carve/ftscan/recognizer.hpp"

namespace quorlin::scan::ftscan {

inline constexpr uint64_t SECTOR = 512;
inline constexpr size_t MAX_OPEN = 128;
inline constexpr size_t MAX_TAIL = 128;

// Plain text, 8-bit or UTF-16: the text kind no first lines tell.
inline constexpr bool plain_text(uint32_t code) {
  return code == filetypes::code("TXTA") || code == filetypes::code("TXTU");
}

// Closing thresholds (nine triples: a family of new start, then the class
// of the previous sector; the last triple for no new start) and the
// typical size of a type.
struct Closing {
  std::array<uint8_t, 27> thresholds{};
  uint64_t typical = 0;
};
Closing closing_of(uint32_t code);

// An open file.
struct Item {
  std::unique_ptr<FtParser> parser;  // none for types without one
  uint64_t start = 0;
  uint64_t size = 0;
  uint64_t record = 0;  // the global index of its record
  uint64_t typical = 0;
  uint64_t declared = 0;  // the size its header states (a checker's), 0 for none
  uint32_t code = 0;
  uint32_t opened_code = 0;  // the code it was opened with (for the tail list)
  uint32_t flags = 0;
  uint8_t end_state = 0;
  std::array<uint8_t, 27> thresholds{};
  bool closing = false;  // finished, waiting for the scan to reach its expected end
  // Of a tar archive: the end of its last record that holds data, and the
  // last position examined.
  uint64_t data_end = 0, seen = 0;
};

// Sector classes at an examined position.
struct Classes {
  int current = -1;
  int previous = -1;
  bool has_previous = false;  // X >= 512 with the previous sector in the buffer
};

// The spacing of recognised starts, learnt to tell whether a start lies on
// the volume's cluster grid.
struct Geometry {
  std::array<std::pair<uint8_t, uint32_t>, 64> ring{};
  uint32_t count = 0;
  std::array<uint32_t, 10> histogram{};  // spacing classes 9..18
  uint32_t chosen = 0, class_votes = 0, offset = 0, offset_votes = 0, slack1 = 0, slack2 = 0;
  int64_t last = -1;
  // The verdict cache, keyed by the last recognised start.
  int64_t key = -1;
  uint8_t verdict_class = 0;
  uint32_t verdict_offset = 0;

  void learn(uint64_t R);
  // (class, offset) of the grid; class 0: every start counts as on it.
  std::pair<uint8_t, uint32_t> verdict();

 private:
  uint32_t& hist(uint32_t k) { return histogram[k - 9]; }
  void choose_class();
  void choose_offset();
  void compute_slack();
};

// The end of the last nonzero unit of `unit` bytes within `sector`, 0 when
// all zero.
uint64_t last_nonzero_end(std::span<const uint8_t> sector, unsigned unit);

// Inserts [start, start + count) into a sorted list of disjoint ranges,
// merging every range it overlaps or touches.
void add_region(std::vector<std::pair<uint64_t, uint64_t>>& list, uint64_t start, uint64_t count);

struct ScanCore {
  std::vector<Desc> ds;
  std::vector<std::pair<uint32_t, uint16_t>> code_index;  // sorted by code, then index
  Recognizer rcg;
  std::optional<Recognizer> rcg_text;  // starts inside plain text, when text carving is on
  std::vector<std::pair<uint64_t, uint64_t>> zero_regions, closed_regions;
  std::vector<Rec> records;
  uint64_t released = 0;
  // Where the last text that a text parser followed began and ended.
  std::pair<uint64_t, uint64_t> last_text{0, 0};
  std::vector<Item> open;
  std::vector<uint16_t> tail;
  std::vector<std::pair<uint64_t, uint32_t>> removed_mp4;
  std::vector<std::pair<uint64_t, uint64_t>> removal;  // (first global record, count)
  Geometry geo;
  int64_t resume = -1, prev_pos = -1;
  int64_t text_older = -1, text_newer = -1;
  int prev_class = -1;
  uint32_t empty_run = 0;
  // Set by `expand` when the start it was given is a member header of an
  // open tar archive: the archive's own data, no file of its own.
  bool member_start = false;

  explicit ScanCore(std::vector<Desc> descs);

  const Desc* desc_of(uint32_t code) const;
  uint16_t desc_index(const Desc& d) const { return static_cast<uint16_t>(&d - ds.data()); }
  size_t family(uint32_t code) const;

  int64_t expand(uint64_t R, std::span<const uint8_t> buf, uint64_t X, Classes cl, const Match* m);
  void del(size_t index, unsigned mode);
  void eof_check(std::span<const uint8_t> buf, uint64_t X, uint64_t R, bool has_previous, size_t from);
  std::vector<Hit> emit(uint64_t limit);

 private:
  bool record_gone(const Item& f) const { return f.record >= records.size() + released; }
  // Step of a file without parser; true when it was closed.
  bool no_parser(size_t i, uint64_t R, std::span<const uint8_t> buf, uint64_t X, Classes cl, const Match* m,
                 uint32_t new_code, unsigned t, bool on_grid, uint64_t& skip);
  // Step of a file with parser: 1 closed, 0 kept, -1 stop the pass, 2
  // handed its type back (examine it again without parser).
  int with_parser(size_t i, uint64_t R, std::span<const uint8_t> buf, uint64_t X, const Match* m, size_t prev,
                  unsigned t, bool on_grid, uint64_t& skip);
  void remove_records();
  void remove_inside(const Item& f, uint64_t from, uint64_t to);
};

}  // namespace quorlin::scan::ftscan
