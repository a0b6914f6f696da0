// Closing thresholds and typical sizes by type code: how strong a new start
// (by its family and the class of the sector before it) must be to end a
// file of this type, and how long such files usually are.
#include <algorithm>

#include "quorlin/filetypes.hpp"
#include "quorlin/scan/ftscan/scanner.hpp"

namespace quorlin::scan::ftscan {

namespace {

using T27 = std::array<uint8_t, 27>;

constexpr T27 DEFAULT = {18, 25, 26, 21, 26, 26, 23, 29, 32, 25, 27, 27, 18, 28,
                         28, 31, 35, 38, 26, 29, 29, 28, 30, 32, 16, 17, 18};
constexpr uint64_t DEFAULT_TYPICAL = uint64_t{32} << 20;

struct Row {
  uint32_t code;
  T27 thresholds;
  uint64_t typical;
};

constexpr Row ROWS[] = {
    // 7-Zip archives are long and hold data of every look: only another
    // 7-Zip start or a start on a clean sector boundary ends one.
    {filetypes::code("7Z"), {38, 38, 38, 38, 38, 38, 38, 38, 38, 32, 38, 38, 32, 38,
                             38, 38, 38, 38, 38, 38, 38, 38, 38, 32, 29, 35, 38}, 182'356'031},
    // cpio archives end at their trailer; a new archive or empty sectors end them.
    {filetypes::code("CPIO"), {21, 25, 26, 21, 26, 26, 23, 29, 32, 25, 27, 27, 21, 28,
                               25, 31, 35, 38, 26, 29, 29, 28, 30, 32, 21, 21, 21}, 51'200},
    // Shortcuts are small: empty sectors after one end it.
    {filetypes::code("LNK"), {24, 25, 26, 21, 26, 26, 17, 29, 32, 25, 27, 27, 24, 28,
                              25, 31, 35, 38, 26, 29, 29, 28, 30, 32, 12, 12, 24}, 1'173},
};

}  // namespace

Closing closing_of(uint32_t code) {
  for (const auto& r : ROWS)
    if (r.code == code) return {r.thresholds, r.typical};
  return {DEFAULT, DEFAULT_TYPICAL};
}

}  // namespace quorlin::scan::ftscan
