// FAT-table records: sectors that the carver's FAT recognisers accept,
// gathered into runs of consecutive table sectors whose entry numbers
// continue. A 12-bit table is tried over up to three sectors, since one
// sector does not hold whole 12-bit entries.
#include <algorithm>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/checkers/ckfat.hpp"
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::scnitems {

namespace ckfat = ftscan::ckfat;

namespace {

// No real drive holds this many separate table runs; more are dropped.
constexpr size_t kMaxRuns = 1 << 18;
// The two copies of a FAT12 or FAT16 table lie one table length apart, and
// no such table holds more than 65,536 entries of two bytes.
constexpr uint64_t kMaxTableBytes = 131072;

bool zero8(Bytes b, size_t at) { return !bytes::fits(b, at, 8) || bytes::le64(b, at) == 0; }

// The 12-bit answer widened to two or three sectors where the following
// sectors continue the same table.
std::optional<ckfat::Rcg> widen12(Bytes b, ckfat::Rcg r, bool continues, size_t& span) {
  if (r.base + uint64_t(r.examined) > 4080) return std::nullopt;
  auto stays = [&](size_t at) {
    if (b.size() < at + 512 || zero8(b, at)) return true;
    auto n = ckfat::fat_rcg_bits(12, b.subspan(at), b.size() - at, at, true);
    return n.ok && n.base <= r.base;
  };
  if (continues || stays(512)) return r;
  r = ckfat::fat_rcg(b, b.size(), 1024, false);
  if (!r.ok) return std::nullopt;
  span = 1024;
  if (stays(1024)) return r;
  r = ckfat::fat_rcg(b, b.size(), 1536, false);
  if (!r.ok) return std::nullopt;
  span = 1536;
  return r;
}

// A table's first bytes: the media byte in entry 0, then entry 1's end mark.
bool table_head(Bytes b) { return b[0] >= 0xF0 && b[1] == 0xFF && b[2] == 0xFF; }

}  // namespace

bool FatFats::run_sector(uint64_t p, Bytes b) {
  const bool continues = width_ != 0 && p == next_;
  ckfat::Rcg r;
  if (continues) r = ckfat::fat_rcg_bits(width_, b, b.size(), 512, true);
  if (!r.ok) r = ckfat::fat_rcg(b, b.size(), 512, true);
  if (!r.ok) return false;
  size_t span = 512;
  if (r.width == 12) {
    auto w = widen12(b, r, continues && width_ == 12, span);
    if (!w) return false;
    r = *w;
  }
  if (!continues && r.width > 12) {
    r = ckfat::fat_rcg(b, b.size(), span, false);
    if (!r.ok) return false;
  }
  if (r.examined == 0 || r.base % r.examined != 0) return false;
  if (!runs_.empty() && runs_.back().position + runs_.back().length == p && runs_.back().width == r.width &&
      runs_.back().first + runs_.back().count == r.base) {
    Run& last = runs_.back();
    last.length += span;
    last.count += r.examined;
    last.sectors += span / 512;
  } else {
    if (runs_.size() >= kMaxRuns) return false;
    runs_.push_back({p, span, r.width, r.base, r.examined, span / 512});
  }
  next_ = runs_.back().position + runs_.back().length;
  width_ = r.width;
  return true;
}

bool FatFats::may_take(Bytes b) {
  if (b.size() < 512) return false;
  if (table_head(b)) return true;  // a lone first table sector
  return ckfat::fat_rcg(b, b.size(), 512, true).ok;
}

void FatFats::push(uint64_t p, Bytes b) {
  if (b.size() >= 512 && !run_sector(p, b)) lone_sector(p, b);
}

// A first table sector whose few used entries the recognisers pass over
// is a table's only when an identical sector follows within a table's
// length: the table's second copy. Both copies are then recorded as
// one-sector runs.
void FatFats::lone_sector(uint64_t p, Bytes b) {
  if (!table_head(b)) return;
  std::erase_if(lone_, [&](const Lone& l) { return p < l.position || p - l.position > kMaxTableBytes; });
  // A sector that reads at both widths (used entries all end marks) is
  // kept at 16 bits, and its volume's folders tell the width. Such a sector
  // is taken only with a media byte other than 0xFF, which no drive of the
  // last forty years carries: an allocation bitmap's run of set bits reads
  // as one with it.
  auto readings = ckfat::first_table_readings(b.first(512));
  if (readings.empty() || (readings.size() > 1 && b[0] == 0xFF)) return;
  const ckfat::FirstSector& f = readings.front();
  Lone here{p, f.width, f.entries, false, {}};
  std::copy_n(b.begin(), 512, here.bytes.begin());
  for (auto it = lone_.rbegin(); it != lone_.rend(); ++it) {
    if (it->width != here.width || it->bytes != here.bytes) continue;
    if (!it->recorded) insert_run({it->position, 512, it->width, 0, it->entries, 1});
    it->recorded = here.recorded = true;
    insert_run({p, 512, here.width, 0, here.entries, 1});
    break;
  }
  lone_.push_back(here);
}

void FatFats::insert_run(const Run& run) {
  if (runs_.size() >= kMaxRuns) return;
  auto at = std::upper_bound(runs_.begin(), runs_.end(), run.position,
                             [](uint64_t p, const Run& r) { return p < r.position; });
  runs_.insert(at, run);
}

std::vector<ScanRecord> FatFats::finish() {
  std::vector<ScanRecord> out;
  out.reserve(runs_.size());
  for (const Run& r : runs_) {
    std::vector<uint8_t> p(32);
    std::span<uint8_t> o(p);
    bytes::put_le64(o, 0, r.position);
    bytes::put_le32(o, 8, uint32_t(r.length));
    bytes::put_le32(o, 12, uint32_t(r.width));
    bytes::put_le32(o, 16, uint32_t(r.first));
    bytes::put_le32(o, 20, uint32_t(r.count));
    bytes::put_le32(o, 24, uint32_t(r.sectors));
    out.push_back({0x103, std::move(p)});
  }
  return out;
}

}  // namespace quorlin::scan::scnitems
