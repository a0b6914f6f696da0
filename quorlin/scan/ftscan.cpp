// The carving scanner: at every 512-byte position of a scanned range it
// classes the sector, keeps long runs of empty sectors as zero regions,
// asks the recogniser whether a file starts there and keeps each find open
// until a strong enough start of another file closes it. Format parsers
// that size files exactly plug in through the descriptors; a type whose
// parser is not built runs to the next start that closes it.
#include "quorlin/scan/ftscan.hpp"

#include <algorithm>

#include "quorlin/scan.hpp"
#include "quorlin/scan/ftscan/recognizer.hpp"

namespace quorlin::scan::ftscan {

namespace {

constexpr uint64_t SECTOR = 512;
constexpr size_t MAX_OPEN = 128;
constexpr uint64_t MIN_EMPTY_RUN = 63;  // sectors

// Closing thresholds of files without their own row: nine triples by the
// family of the new start, each indexed by the previous sector's class.
constexpr uint8_t THRESHOLDS[27] = {18, 25, 26, 21, 26, 26, 23, 29, 32, 25, 27, 27, 18, 28,
                                    28, 31, 35, 38, 26, 29, 29, 28, 30, 32, 16, 17, 18};
constexpr uint8_t CLOSE_AT = 25;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// Sector classes: partial -1, data 0, empty 1, deep empty 2.
int sector_class(std::span<const uint8_t> sector, int empty_run) {
  if (sector.size() < SECTOR || le32(sector, 504) != 0 || le32(sector, 508) != 0) return -1;
  for (size_t at : {0u, 128u, 256u, 384u})
    if (le32(sector, at) != 0) return 0;
  return empty_run >= 15 ? 2 : 1;
}

struct FtScan::State {
  struct Rec {
    uint64_t start, size;
    uint32_t code;
    uint8_t state;
  };
  struct Item {
    uint64_t start, size, record;
    uint32_t code;
  };
  std::vector<Desc> ds;
  Recognizer rcg;
  std::vector<Rec> records;  // not yet released, in order of discovery
  uint64_t released = 0;
  std::vector<Item> open;
  int64_t resume = -1;
  int prev_class = -1;
  int empty_run = 0;
  // The zero run being counted: start and sectors.
  uint64_t run_start = 0, run_sectors = 0;

  static bool admit(const Desc& d, bool text_carving) {
    const bool text_kind = d.type->flags & (filetypes::TEXT8 | filetypes::TEXT16);
    const uint32_t c = d.type->code;
    return !(text_carving && text_kind && c != filetypes::code("TXTA") && c != filetypes::code("TXTU"));
  }

  explicit State(const ScanOptions& o)
      : ds(descs(o.types)), rcg(ds, [this](const Desc& d) { return admit(d, text_carving()); }) {}

  bool text_carving() const {
    for (const auto& d : ds)
      if (d.type->code == filetypes::code("TXTA")) return d.enabled;
    return false;
  }

  const Desc* desc_of(uint32_t code) const {
    for (const auto& d : ds)
      if (d.type->code == code) return &d;
    return nullptr;
  }

  // The first byte of a new start's triple of thresholds.
  size_t family(uint32_t new_code, uint32_t own) const {
    if (new_code == own) return 0;
    const Desc* d = desc_of(new_code == 1 ? filetypes::code("TXTA") : new_code);
    if (!d) return 21;
    if (d->type->flags & filetypes::TEXT8) return 3;
    if (d->type->flags & filetypes::TEXT16) return 6;
    switch (d->type->group) {
      case 4: return 9;
      case 6: case 7: case 8: return 12;
      case 10: case 12: return 15;
      case 13: return 18;
      default: return 21;
    }
  }

  void close(size_t i, uint8_t state) {
    const Item& f = open[i];
    if (f.record >= released && f.record - released < records.size()) {
      Rec& r = records[f.record - released];
      r.size = f.size;
      r.state = state;
    }
    open.erase(open.begin() + static_cast<ptrdiff_t>(i));
  }

  // What the open files make of position R: a new start strong enough
  // for the previous sector's class closes them where it begins.
  void expand(uint64_t R, const Match* m) {
    const size_t prev = static_cast<size_t>(std::clamp(prev_class + 1, 0, 2));
    for (size_t i = 0; i < open.size();) {
      Item& f = open[i];
      if (R < f.start) {
        open.erase(open.begin() + static_cast<ptrdiff_t>(i));
        continue;
      }
      f.size = R - f.start;
      if (m && THRESHOLDS[family(m->type_code, f.code) + prev] >= CLOSE_AT) {
        close(i, 1);
        continue;
      }
      ++i;
    }
  }

  void found(uint64_t R, const Match& m) {
    if (open.size() == MAX_OPEN) close(0, 0);
    const uint64_t start = R - std::min<uint64_t>(m.back, R);
    records.push_back({start, m.back + SECTOR, m.type_code, 0});
    open.push_back({start, m.back + SECTOR, released + records.size() - 1, m.type_code});
  }

  // Closes a zero run that cannot grow, keeping it when long enough.
  void end_run(std::vector<std::pair<uint64_t, uint64_t>>& regions) {
    if (run_sectors >= MIN_EMPTY_RUN) regions.emplace_back(run_start, run_sectors * SECTOR);
    run_sectors = 0;
  }

  std::vector<Hit> emit(uint64_t limit) {
    for (const auto& f : open) limit = std::min(limit, f.start);
    size_t k = 0;
    while (k < records.size() && records[k].start < limit) ++k;
    std::vector<Hit> out;
    for (size_t i = 0; i < k; ++i) out.push_back({records[i].start, records[i].size, records[i].code, records[i].state});
    std::sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });
    records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(k));
    released += k;
    return out;
  }
};

FtScan::FtScan(const ScanOptions& options) : state_(std::make_unique<State>(options)) {}
FtScan::~FtScan() = default;
FtScan::FtScan(FtScan&&) noexcept = default;
FtScan& FtScan::operator=(FtScan&&) noexcept = default;

std::vector<Hit> FtScan::scan(uint64_t offset, std::span<const uint8_t> buffer, uint64_t owned) {
  State& s = *state_;
  const uint64_t len = buffer.size();
  const uint64_t own = std::min(len, owned);
  const uint64_t end = std::min(len, len >= own + SECTOR ? own + SECTOR : own);
  uint64_t X = 0;
  if (s.resume >= 0 && static_cast<uint64_t>(s.resume) >= offset && static_cast<uint64_t>(s.resume) <= offset + own)
    X = static_cast<uint64_t>(s.resume) - offset;
  for (; X < end; X += SECTOR) {
    const uint64_t R = offset + X;
    const auto rest = buffer.subspan(X);
    const int cls = sector_class(rest.first(std::min<uint64_t>(rest.size(), SECTOR)), s.empty_run);
    if (cls >= 1) {
      if (s.run_sectors == 0) s.run_start = R;
      ++s.run_sectors;
      ++s.empty_run;
    } else {
      s.end_run(empty_regions);
      s.empty_run = 0;
    }
    const Match m = s.rcg.recognize(s.ds, rest, 0);
    const bool hit = m.kind == 0 && m.type_code != 0;
    s.expand(R, hit ? &m : nullptr);
    if (hit) s.found(R, m);
    s.prev_class = cls;
  }
  s.resume = static_cast<int64_t>(offset + X);
  return s.emit(offset + own);
}

std::vector<Hit> FtScan::finish() {
  State& s = *state_;
  s.end_run(empty_regions);
  while (!s.open.empty()) s.close(0, 0);
  return s.emit(UINT64_MAX);
}

}  // namespace quorlin::scan::ftscan
