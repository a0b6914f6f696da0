// What the open files make of an examined position: a new start or the
// look of the sector may close a file without parser; a file with parser
// is fed the bytes and may finish, give up, wait for its declared end or
// consume data (which removes the finds inside it). Closing finalises the
// file's record.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftscan/scanner.hpp"

namespace quorlin::scan::ftscan {

namespace {

constexpr uint32_t MP4 = 0x004D5034;
// A type row with this bit is continued by a start of its own type right at
// the end of an open file of it, rather than ended. No catalogue row sets
// it: a start of the file's own type at its end is the next file (three
// sound files stored back to back are three files), so no file is extended
// this way. Catalogue bit 0x100000 is a different bit, carried by the rows
// and read by nothing.
constexpr uint32_t EXTENDS_ON_SAME = 0x10000;

unsigned granularity(uint32_t flags) {
  switch (flags & 0xC0000) {
    case 0x40000: return 1;
    case 0x80000: return 2;
    case 0xC0000: return 4;
    default: return 0;
  }
}

// Below 2^24: too weak a start to close a long file outright.
bool below_2_24(Score s) {
  return s.exponent < 24 ? (s.mantissa >> (24 - s.exponent)) == 0 : s.exponent == 24 && s.mantissa == 0;
}

// The exact end p of a file lies in this buffer, after a nonzero word, with
// only zeros up to its sector's end.
bool exact_end(std::span<const uint8_t> buf, uint64_t X, uint64_t R, uint64_t p) {
  if (p < R || p - R >= buf.size() - X) return false;
  const uint64_t d = p - R;
  if (d % SECTOR < 8 || d % SECTOR > 504) return false;
  const uint64_t at = X + d, sector_end = X + (d / SECTOR + 1) * SECTOR;
  if (sector_end > buf.size()) return false;
  if (buf[at - 4] == 0 && buf[at - 3] == 0 && buf[at - 2] == 0 && buf[at - 1] == 0) return false;
  return std::all_of(buf.begin() + static_cast<ptrdiff_t>(at), buf.begin() + static_cast<ptrdiff_t>(sector_end),
                     [](uint8_t b) { return b == 0; });
}

// A tar archive's member headers are tar starts too. A tar start at R is a
// new archive only where the open one can have ended before it: an archive
// ends with two zero records and is padded with zeros to its blocking
// factor (20 records), so the zeros before R must reach from the last
// record that holds data through those two records and that padding (a
// zero gap may follow). A member whose data ends in zeros is rarely
// followed by that many.
constexpr uint32_t TAR = filetypes::code("R_V1");
constexpr uint64_t TAR_RECORD = 512, TAR_BLOCK = 20 * TAR_RECORD;

bool tar_ended_before(const Item& f, uint64_t R) {
  if (R < f.data_end + 2 * TAR_RECORD) return false;
  const uint64_t used = f.data_end - f.start;
  return R - f.start >= (used + 2 * TAR_RECORD + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
}

// Follows where an open tar archive's last record holding data ends. The
// sector at R is all zero or not; sectors a parser's skip passed over are
// taken for data (the archive then does not end before them).
void skipped_tar_data(Item& f, uint64_t R) {
  if (R > f.seen + SECTOR) f.data_end = std::max(f.data_end, R);
  f.seen = R;
}
void follow_tar_data(Item& f, std::span<const uint8_t> buf, uint64_t X, uint64_t R, int current) {
  const auto sector = buf.subspan(X, std::min<uint64_t>(SECTOR, buf.size() - X));
  const bool zero = current >= 1 && std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; });
  if (!zero) f.data_end = std::max(f.data_end, R + SECTOR);
}

}  // namespace

uint64_t last_nonzero_end(std::span<const uint8_t> sector, unsigned unit) {
  for (uint64_t end = sector.size() / unit * unit; end >= unit; end -= unit)
    for (uint64_t i = end - unit; i < end; ++i)
      if (sector[i] != 0) return end;
  return 0;
}

void add_region(std::vector<std::pair<uint64_t, uint64_t>>& list, uint64_t start, uint64_t count) {
  uint64_t lo = start, hi = arith::sat_add(start, count);
  auto first = std::lower_bound(list.begin(), list.end(), lo,
                                [](const auto& r, uint64_t v) { return arith::sat_add(r.first, r.second) < v; });
  auto last = first;
  while (last != list.end() && last->first <= hi) {
    lo = std::min(lo, last->first);
    hi = std::max(hi, arith::sat_add(last->first, last->second));
    ++last;
  }
  first = list.erase(first, last);
  list.insert(first, {lo, hi - lo});
}

int64_t ScanCore::expand(uint64_t R, std::span<const uint8_t> buf, uint64_t X, Classes cl, const Match* m) {
  member_start = false;
  if (open.empty()) return 0;
  removal.clear();
  const uint32_t new_code = m ? (m->type_code == 1 ? filetypes::code("TXTA") : m->type_code) : 0;
  const size_t fam = m ? family(new_code) : 24;
  const size_t prev = static_cast<size_t>(std::clamp(cl.previous + 1, 0, 2));
  bool have_verdict = false, on_grid = true;
  uint64_t skip = 0;
  for (size_t i = 0; i < open.size();) {
    Item& f = open[i];
    if (record_gone(f)) {
      del(i, 2);
      continue;
    }
    if (R < f.start) {
      del(i, 4);
      continue;
    }
    unsigned t = 0;
    if (m)
      t = f.thresholds[(new_code == f.code ? 0 : fam) + prev];
    else if (cl.current >= 0)
      t = f.thresholds[24 + static_cast<size_t>(std::min(cl.current, 2))];
    if (f.code == TAR && !f.parser) {
      skipped_tar_data(f, R);
      // A member header never ends its own archive; a new archive does.
      if (m && new_code == f.code) {
        const bool ended = tar_ended_before(f, R);
        t = ended ? std::max(t, 25u) : std::min(t, 20u);
        member_start |= !ended;
      }
      follow_tar_data(f, buf, X, R, cl.current);
    }
    if (m && t >= 21 && !have_verdict) {
      const auto [c, o] = geo.verdict();
      on_grid = c < 10 || R % (uint64_t{1} << c) == o;
      have_verdict = true;
      if (c >= 11 && on_grid) t += c - 10;
    }
    if (f.parser) {
      const int r = with_parser(i, R, buf, X, m, prev, t, on_grid, skip);
      if (r < 0) return -1;
      if (r == 1) continue;
      if (r == 0) {
        ++i;
        continue;
      }
    }
    // Without a start here, a file whose stated size is not reached and
    // whose threshold is below 25 only grows to this position: the common
    // case, kept here as it meets every open file at every position.
    if (!m && t < 25 && (f.declared == 0 || R - f.start < f.declared)) {
      if ((f.end_state & 7) == 0) f.size = R - f.start;
      ++i;
      continue;
    }
    if (!no_parser(i, R, buf, X, cl, m, new_code, t, on_grid, skip)) ++i;
  }
  remove_records();
  return skip > 0 ? static_cast<int64_t>(std::max(skip / SECTOR * SECTOR, SECTOR)) : 0;
}

bool ScanCore::no_parser(size_t i, uint64_t R, std::span<const uint8_t> buf, uint64_t X, Classes cl,
                         const Match* m, uint32_t new_code, unsigned t, bool on_grid, uint64_t& skip) {
  Item& f = open[i];
  const uint64_t off = R - f.start;
  const unsigned state = f.end_state & 7;
  // A file whose header states its size ends there: what follows is not
  // its data, whatever the next sectors look like.
  if (f.declared != 0 && off >= f.declared) {
    f.size = f.declared;
    f.end_state = END_NEXT;
    del(i, 0);
    return true;
  }
  if (state == 0 && f.size != off) f.size = off;
  if (m && new_code == f.code && i + 1 == open.size() && (f.flags & EXTENDS_ON_SAME)) {
    if (f.start + f.size == R) {
      f.size += SECTOR;
      skip = SECTOR;
    }
    return false;
  }
  if (t < 25 || !on_grid) return false;
  if (state == END_TEXT_RUN) {
    if (R > f.start + f.size) {
      del(i, 0);
      return true;
    }
    const bool weak_next = m && (m->kind == 1 ? m->text_length <= 512 : below_2_24(m->score));
    const unsigned limit = 25 + (weak_next ? 10 : 6) + 4 * (f.size < 64 * f.typical);
    if (t < limit) return false;
  }
  if (state != END_SHORT && R < f.start + f.size && off != f.size) f.size = off;
  const unsigned g = granularity(f.flags);
  if (!m && cl.current == 0 && state == 0) {
    f.size = g == 0 ? off + SECTOR : off + last_nonzero_end(buf.subspan(X, SECTOR), g);
  } else if (!m && cl.current == 2 && state == 0 && f.start + 7680 < R) {
    f.size = off - 7168;
  } else if (m || cl.current == 1) {
    if (cl.has_previous && X >= SECTOR && g != 0 && f.size >= SECTOR)
      f.size = f.size - SECTOR + last_nonzero_end(buf.subspan(X - SECTOR, SECTOR), g);
  }
  f.end_state = END_NEXT;
  del(i, 0);
  return true;
}

int ScanCore::with_parser(size_t i, uint64_t R, std::span<const uint8_t> buf, uint64_t X, const Match* m,
                          size_t prev, unsigned t, bool on_grid, uint64_t& skip) {
  Item& f = open[i];
  FtParser& p = *f.parser;
  St& st = p.st();
  const uint64_t off = R - f.start;
  if (!on_grid) t = t >= 8 ? t - 8 : 0;
  const uint64_t pre = st.min_end;
  uint8_t a;
  bool finished = false, kept = false;
  if (!f.closing) {
    a = p.parse(off, buf.subspan(X));
    if (a == PARSE_AGAIN) return -1;
    finished = a == PARSE_DONE;
  } else if (off + SECTOR < st.expected_end) {
    a = PARSE_MORE;
  } else {
    a = PARSE_DONE;
    finished = true;
  }
  if (finished) {
    const uint64_t me = st.min_end, e = st.expected_end;
    if (e > off && e > me + SECTOR && !f.closing) {
      f.closing = true;
      kept = true;
    } else if (me < e && exact_end(buf, X, R, arith::sat_add(f.start, e))) {
      st.min_end = e;
    }
  }
  const uint64_t gain = std::min<uint64_t>(st.min_end > off ? st.min_end - off : 0, UINT32_MAX);
  if ((a == PARSE_BAD || a == PARSE_STOP) && st.type_code != 0 && st.expected_end == 0 && st.min_end == 0) {
    f.code = st.type_code;
    f.parser.reset();
    return 2;
  }
  if (st.min_end > pre && gain != 0) remove_inside(f, arith::sat_add(f.start, pre), arith::sat_add(f.start, st.min_end));
  // Cut the declared end back to where the parser stood; a parser that
  // declared none gets that end, so its file keeps the data it accepted.
  auto cut = [&] {
    const uint64_t stood = std::max({off, st.next_pos, st.min_end});
    st.expected_end = st.expected_end ? std::min(st.expected_end, stood) : stood;
  };
  if (m && a == PARSE_MORE) {
    if (p.can_close(off, *m, static_cast<uint32_t>(prev), static_cast<uint8_t>(std::min(t, 255u)))) {
      a = PARSE_BAD;
      cut();
    }
  } else if (a == PARSE_BAD || a == PARSE_STOP) {
    cut();
  }
  if (kept || a == PARSE_MORE || a > PARSE_DONE) {
    skip = std::max(skip, gain);
    return 0;
  }
  if (st.type_code == 0) add_region(removal, f.record, 1);
  f.end_state = a == PARSE_DONE ? (st.min_end < st.expected_end ? END_SHORT : END_EXACT)
                                : (a == PARSE_STOP ? END_STOP : END_BAD);
  // A text ends inside its last sector only when other data fills that
  // sector up, and another file may start there: the sector is examined.
  const bool text = f.flags & (filetypes::TEXT8 | filetypes::TEXT16);
  if (text) last_text = {f.start, arith::sat_add(f.start, st.expected_end)};
  skip = std::max(skip, text ? gain / SECTOR * SECTOR : arith::sat_add(gain, SECTOR - 1) / SECTOR * SECTOR);
  del(i, 0);
  return 1;
}

// Every record but the file's own whose start lies in [from, to).
void ScanCore::remove_inside(const Item& f, uint64_t from, uint64_t to) {
  auto lo = std::partition_point(records.begin(), records.end(), [&](const Rec& r) { return r.start < from; });
  for (auto it = lo; it != records.end() && it->start < to; ++it) {
    const uint64_t index = released + static_cast<uint64_t>(it - records.begin());
    if (index != f.record) add_region(removal, index, 1);
  }
}

void ScanCore::remove_records() {
  for (auto r = removal.rbegin(); r != removal.rend(); ++r) {
    const auto [s, n] = *r;
    const uint64_t end = released + records.size();
    if (s < released || s >= end) continue;
    const uint64_t stop = std::min(arith::sat_add(s, n), end);
    const auto first = records.begin() + static_cast<ptrdiff_t>(s - released);
    const auto last = records.begin() + static_cast<ptrdiff_t>(stop - released);
    for (auto it = first; it != last; ++it)
      if (it->type_code == MP4) removed_mp4.emplace_back(it->start, it->type_code);
    records.erase(first, last);
    for (size_t i = 0; i < open.size();) {
      if (open[i].record >= s && open[i].record < arith::sat_add(s, n)) {
        del(i, 2);
        continue;
      }
      if (open[i].record >= arith::sat_add(s, n)) open[i].record -= n;
      ++i;
    }
  }
  removal.clear();
}

void ScanCore::del(size_t index, unsigned mode) {
  if (index >= open.size()) return;
  Item f = std::move(open[index]);
  open.erase(open.begin() + static_cast<ptrdiff_t>(index));
  if (!(mode & 2) && !record_gone(f) && f.record >= released) {
    Rec& r = records[f.record - released];
    uint64_t size = f.size;
    uint32_t code = f.code;
    uint8_t state = f.end_state;
    Ext ext;
    uint32_t parser_code = 0;
    if (f.parser) {
      const St& st = f.parser->st();
      if (mode <= 3 && st.expected_end != 0) {
        size = st.expected_end;
        if (!(state & 4)) state = st.min_end < st.expected_end ? END_SHORT : END_EXACT;
      }
      parser_code = st.type_code;
      if (parser_code) code = parser_code;
      ext = st.ext;
      if (auto d = f.parser->desc()) ext.set_text(d->first, d->second);
    } else if (f.declared != 0 && f.declared < size) {
      size = f.declared;  // closed after its stated end: no longer than that
    }
    const bool has_ext = ext.time || ext.latitude || ext.longitude || ext.width || ext.height || ext.depth ||
                         ext.duration || ext.text_kind;
    if (!(ext.text_kind & 1))
      ext.set_text(0, {});
    else
      ext.set_text(ext.text_kind, std::string(ext.text_view()));
    if (has_ext && (parser_code != 0 || size != r.size || code != r.type_code || state != r.end_state)) r.ext = ext;
    r.size = size;
    r.type_code = code;
    r.end_state = state;
  }
  if (!(mode & 1)) {
    const bool other = std::any_of(open.begin(), open.end(), [&](const Item& o) { return o.opened_code == f.opened_code; });
    if (!other)
      std::erase_if(tail, [&](uint16_t d) { return ds[d].type->code == f.opened_code; });
  }
}

std::vector<Hit> ScanCore::emit(uint64_t limit) {
  for (const auto& f : open) limit = std::min(limit, f.start);
  // Records are made in the order of their finds, which is their volume
  // order but for one case: a buffer that a skip of the one before reached
  // beyond is examined again from its start, and what it finds there can
  // start before a find that the buffer before made past its owned part.
  // The records released are therefore taken up to the first that must
  // wait, and handed out sorted by start.
  const auto k = std::find_if(records.begin(), records.end(), [&](const Rec& r) { return r.start >= limit; });
  if (zero_regions.size() > 1) {
    auto keep = std::partition_point(zero_regions.begin(), zero_regions.end() - 1,
                                     [&](const auto& z) { return z.first <= limit; });
    zero_regions.erase(zero_regions.begin(), keep);
  }
  std::vector<Hit> out(std::make_move_iterator(records.begin()), std::make_move_iterator(k));
  released += out.size();
  records.erase(records.begin(), k);
  std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });
  return out;
}

}  // namespace quorlin::scan::ftscan
