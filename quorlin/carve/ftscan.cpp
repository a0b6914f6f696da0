// The carving scanner's pass: at every 512-byte position of a scanned range
// it classes the sector, keeps long runs of empty sectors as zero regions,
// checks the tail rules of open files, asks the recogniser whether a file
// starts here, learns the cluster grid from the starts, lets the open files
// decide what the position means for them, records each new find, opens
// its parser and skips data a parser consumed.
#include "quorlin/carve/ftscan.hpp"

#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/carve/ftscan/scanner.hpp"
#include "quorlin/carve/ftscan/text.hpp"

namespace quorlin::scan::ftscan {

namespace {

constexpr uint64_t MIN_REGION = 63 * SECTOR;

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool text_kind(uint32_t flags) { return flags & (filetypes::TEXT8 | filetypes::TEXT16); }

}  // namespace

// Sector classes: partial -1, data 0, empty 1, deep empty 2.
int sector_class(std::span<const uint8_t> sector, int empty_run) {
  if (sector.size() < SECTOR || le32(sector, 504) != 0 || le32(sector, 508) != 0) return -1;
  for (size_t at : {0u, 128u, 256u, 384u})
    if (le32(sector, at) != 0) return 0;
  return empty_run >= 15 ? 2 : 1;
}

struct FtScan::State : ScanCore {
  explicit State(std::vector<Desc> d) : ScanCore(std::move(d)), texts(text::recognizers(ds)) {}

  // The recognisers that refine a found text into the catalogue's text types.
  text::TextRecognizers texts;

  // How many sectors at the start of the current run of empty sectors
  // still hold data: up to the last of its first DIRTY_LOOK sectors that
  // holds a nonzero byte. A sector is classed by six words, so the sectors
  // where a run begins may still hold the last bytes of a file (a Windows
  // Media file's index after the zeros that pad its last packet); the run
  // then begins after them, and a file sized up to the run keeps those
  // bytes. Past its first sectors a run is taken by its six words.
  static constexpr uint32_t DIRTY_LOOK = 16;
  uint32_t run_dirty = 0;

  // A run of empty sectors that has ended: merged into the last zero
  // region when they touch, kept as a new one when long enough.
  void keep_run(uint64_t s, uint64_t l) {
    const uint64_t dirty = std::min<uint64_t>(uint64_t{run_dirty} * SECTOR, l);
    s += dirty;
    l -= dirty;
    if (!zero_regions.empty()) {
      auto& z = zero_regions.back();
      if (s <= z.first + z.second && z.first <= s + l) {
        const uint64_t end = std::max(z.first + z.second, s + l);
        z.first = std::min(z.first, s);
        z.second = end - z.first;
        return;
      }
    }
    if (l < MIN_REGION) return;
    if (!zero_regions.empty()) closed_regions.push_back(zero_regions.back());
    zero_regions.emplace_back(s, l);
  }

  // The sector's class, the zero runs it ends, and the previous class.
  Classes classify(std::span<const uint8_t> buf, uint64_t X, uint64_t R) {
    const auto rest = buf.subspan(X);
    int c = sector_class(rest.first(std::min<uint64_t>(rest.size(), SECTOR)), 0);
    const bool contiguous = prev_pos >= 0 && R == static_cast<uint64_t>(prev_pos) + SECTOR;
    const bool empty = c >= 1;
    if (empty_run >= 2 && !(empty && contiguous)) {
      const uint64_t P = static_cast<uint64_t>(prev_pos);
      uint64_t l = uint64_t{empty_run} * SECTOR;
      if (contiguous && X >= SECTOR && !empty) {
        const uint64_t to = std::min<uint64_t>(X + 8, buf.size());
        if (std::any_of(buf.begin() + static_cast<ptrdiff_t>(X - SECTOR), buf.begin() + static_cast<ptrdiff_t>(to),
                        [](uint8_t b) { return b != 0; }))
          l -= SECTOR;
      }
      if (P >= uint64_t{empty_run - 1} * SECTOR) keep_run(P - uint64_t{empty_run - 1} * SECTOR, l);
    }
    Classes cl;
    cl.current = c;
    cl.has_previous = X >= SECTOR;
    if (contiguous) {
      cl.previous = prev_class;
      if (empty && empty_run >= 15) c = 2;
      empty_run = empty ? empty_run + 1 : 0;
    } else {
      cl.previous = X >= SECTOR ? sector_class(buf.subspan(X - SECTOR, SECTOR), 0) : -1;
      empty_run = empty ? 1 : 0;
    }
    if (empty_run == 1) run_dirty = 0;
    if (empty && empty_run <= DIRTY_LOOK &&
        std::any_of(rest.begin(), rest.begin() + SECTOR, [](uint8_t b) { return b != 0; }))
      run_dirty = empty_run;
    cl.current = c;
    prev_pos = static_cast<int64_t>(R);
    prev_class = c;
    return cl;
  }

  // Whether a text run is dropped: too short, or a short run repeating
  // at a fixed stride of 512 or 4096 bytes (a table, not text).
  bool drop_text(uint64_t R, const Match& m, uint32_t flags) {
    const uint64_t chars = flags & filetypes::TEXT16 ? m.text_length / 2 : m.text_length;
    if (chars < 3) return true;
    const int64_t older = text_older, newer = text_newer;
    text_older = text_newer;
    text_newer = static_cast<int64_t>(R);
    if (chars > 11 || older < 0 || newer < 0) return false;
    const int64_t d = static_cast<int64_t>(R) - newer;
    return d == newer - older && (d == 512 || d == 4096);
  }

  // A text that begins off the volume's learnt cluster grid while a file
  // is open, and did not close it, is that file's own text (the strings of
  // a program, the names in a font, bytes of a picture that read as
  // letters): a file on a volume begins at a cluster. Without a learnt
  // grid every position counts as on it. On the grid too, plain text that
  // begins inside an open file without a parser and did not end it is
  // that file's content (the pixel rows of a raw picture, the string
  // tables of a program, the names of a font, the members of an archive):
  // the file's carve holds it. A text whose first lines tell its kind (a
  // page, a script, a source) begins a file of its own.
  bool text_inside_open_file(uint64_t R, uint32_t code) {
    if (open.empty()) return false;
    const auto [c, o] = geo.verdict();
    if (c >= 10 && R % (uint64_t{1} << c) != o) return true;
    if (!plain_text(code)) return false;
    return std::any_of(open.begin(), open.end(),
                       [&](const Item& f) { return !f.parser && !text_kind(f.flags) && R > f.start; });
  }

  // A text's last sector may begin with its last bytes and go on with
  // other data, and that sector is examined again. A text found there is
  // the same text's end; a file of another type found there starts where
  // the text ends (its record is cut back while it is not released).
  // Answers whether the find at R is to be dropped.
  bool ends_in_last_text(uint64_t R, bool is_text) {
    auto ends_in = [R](uint64_t start, uint64_t end) { return start < R && R < end && end - R < SECTOR; };
    if (!records.empty()) {
      Rec& last = records.back();
      const Desc* d = desc_of(last.type_code);
      const bool open_file = std::any_of(open.begin(), open.end(),
                                         [&](const Item& f) { return f.record == released + records.size() - 1; });
      if (d && text_kind(d->type->flags) && !open_file && ends_in(last.start, last.start + last.size)) {
        if (!is_text) last.size = R - last.start;
        return is_text;
      }
    }
    return is_text && ends_in(last_text.first, last_text.second);
  }

  void evict(uint64_t R) {
    size_t pick = open.size();
    for (size_t i = 0; i < open.size() && pick == open.size(); ++i)
      if (!open[i].parser) pick = i;
    if (pick == open.size()) {
      uint64_t best = UINT64_MAX;
      for (size_t i = 0; i < open.size(); ++i) {
        const uint64_t end = arith::sat_add(open[i].start, open[i].parser->st().min_end);
        if (end < best) {
          best = end;
          pick = i;
        }
      }
    }
    if (open[pick].parser) open[pick].parser->forcibly_close(R - std::min(R, open[pick].start));
    del(pick, 0);
  }

  void register_tail(const Desc& d, std::span<const uint8_t> buf, uint64_t X, uint64_t R) {
    const Ty& t = *d.type;
    if (!(t.flags & HAS_TAIL) || !((t.code & 0x80000000u) || at_least(t.tail_score, 26))) return;
    for (uint16_t e : tail)
      if (ds[e].type->code == t.code) return;
    if (tail.size() == MAX_TAIL) tail.erase(tail.begin());
    tail.push_back(desc_index(d));
    eof_check(buf, X, R, X >= SECTOR, tail.size() - 1);
  }

  // How far the text step moves past a text run: to its end, or to the
  // first sector inside it where another type starts. Every sector after
  // the first is asked, the last one too: a file that starts right after a
  // text can have its first sector taken for the text's end.
  uint64_t text_step(std::span<const uint8_t> buf, uint64_t X, uint64_t length) {
    const uint64_t L = static_cast<uint32_t>((length + SECTOR - 1) / SECTOR * SECTOR);
    if (L <= SECTOR) return L;
    const uint64_t M = std::min<uint64_t>(buf.size() - X, L);
    if (M <= SECTOR || !rcg_text) return L;
    for (uint64_t p = SECTOR; p + SECTOR <= M; p += SECTOR) {
      const Match b = rcg_text->recognize(ds, buf.subspan(X + p, SECTOR), 0);
      if (b.kind != 2 && b.type_code != 0) return p;
    }
    return L;
  }

  // How far to step past a text that is an open file's content: to the
  // first sector inside it where a file of another kind or a text of a
  // kind its first lines tell (a page after the free space's text) starts,
  // else to its end. Each sector is asked on its own 512 bytes, so the
  // text is not measured again from every sector.
  uint64_t inner_text_step(std::span<const uint8_t> buf, uint64_t X, uint64_t length) {
    const uint64_t L = (length + SECTOR - 1) / SECTOR * SECTOR;
    const uint64_t M = std::min<uint64_t>(buf.size() - X, L);
    for (uint64_t p = SECTOR; p + SECTOR <= M; p += SECTOR) {
      const auto at = buf.subspan(X + p, SECTOR);
      const Match b = rcg.recognize(ds, at, 0);
      if (b.kind == 2 || b.type_code == 0) continue;
      const uint32_t c = text::refine_text(b.type_code, at, at.size(), ds, texts);
      if (!plain_text(c)) return p;
    }
    return L;
  }

  // A find at R: recorded, given an open file (and parser) unless it is a
  // text run of a text kind. Answers the step, or -1 to stop the pass.
  int64_t found(std::span<const uint8_t> buf, uint64_t X, uint64_t R, const Match& m) {
    const uint32_t refined = text::refine_text(m.type_code, buf.subspan(X), buf.size() - X, ds, texts);
    const Desc* d = desc_of(refined);
    if (!d) return SECTOR;
    const uint32_t flags = d->type->flags;
    if (m.kind == 1 && text_kind(flags) && drop_text(R, m, flags)) return SECTOR;
    if (text_kind(flags) && text_inside_open_file(R, refined))
      return static_cast<int64_t>(std::max<uint64_t>(inner_text_step(buf, X, m.text_length), SECTOR));
    if (ends_in_last_text(R, text_kind(flags))) return SECTOR;
    Rec r;
    r.start = R - std::min<uint64_t>(m.back, R);
    r.size = m.kind == 1 ? m.text_length : uint64_t{m.back} + SECTOR;
    r.type_code = refined;
    r.score_mantissa = m.score.mantissa;
    r.score_exponent = m.score.exponent;
    r.end_state = m.kind == 0 ? END_NONE : text_kind(flags) ? END_EXACT : END_TEXT_RUN;
    records.push_back(r);
    if (m.kind == 1 && text_kind(flags) && m.text_length != 0) {
      const size_t own = records.size() - 1;
      register_tail(*d, buf, X, R);
      const uint64_t step = std::max<uint64_t>(text_step(buf, X, m.text_length), SECTOR);
      // A file found inside the run ends the text where it starts.
      if (step < m.text_length && own < records.size() && records[own].start == r.start)
        records[own].size = step;
      return static_cast<int64_t>(step);
    }
    if (open.size() == MAX_OPEN) evict(R);
    Item f;
    if (m.parser) {
      f.parser = m.parser();
      // A text's parser answers the code the text was refined to (an HTML
      // page, a PostScript document), not plain text.
      Match opened = m;
      if (text_kind(flags)) opened.type_code = refined;
      if (f.parser) f.parser->init(opened);
    }
    f.start = f.seen = r.start;
    f.data_end = r.start + SECTOR;
    f.size = r.size;
    f.declared = m.declared_size;
    f.record = released + records.size() - 1;
    const Closing c = text_kind(flags) ? Closing{} : closing_of(refined);
    f.thresholds = c.thresholds;
    f.typical = c.typical;
    f.code = f.opened_code = refined;
    f.flags = flags;
    f.end_state = r.end_state;
    const bool with_parser = f.parser != nullptr;
    open.push_back(std::move(f));
    register_tail(*d, buf, X, R);
    if (!with_parser) return SECTOR;
    const int64_t s = expand(R, buf, X, Classes{-1, -1, X >= SECTOR}, nullptr);
    if (s < 0) {
      for (size_t i = 0; i < open.size(); ++i)
        if (open[i].start == R) {
          del(i, 2);
          break;
        }
      if (!records.empty() && records.back().start == R) records.pop_back();
      return -1;
    }
    for (uint64_t k = SECTOR; !tail.empty() && k < static_cast<uint64_t>(s) && s > static_cast<int64_t>(SECTOR); k += SECTOR)
      eof_check(buf, X + k, R + k, true, 0);
    return s > 0 ? s : static_cast<int64_t>(SECTOR);
  }

  void take_lists(FtScan& out) {
    for (auto& z : closed_regions) out.empty_regions.push_back(z);
    closed_regions.clear();
    for (auto& x : removed_mp4) out.dropped.push_back(x);
    removed_mp4.clear();
  }
};

FtScan::FtScan(std::vector<Desc> descriptors) : state_(std::make_unique<State>(std::move(descriptors))) {}
FtScan::~FtScan() = default;
FtScan::FtScan(FtScan&&) noexcept = default;
FtScan& FtScan::operator=(FtScan&&) noexcept = default;

namespace {

// The end of the positions a pass over `len` bytes of which `owned` are
// the chunk's examines.
uint64_t pass_end(uint64_t len, uint64_t owned) {
  const uint64_t own = std::min(len, owned);
  return std::min(len, len >= own + SECTOR ? own + SECTOR : owned);
}

}  // namespace

Starts FtScan::starts(std::span<const uint8_t> buf, uint64_t owned) const {
  const State& s = *state_;
  Starts out;
  out.end = pass_end(buf.size(), owned);
  // Positions before it lie inside a text found here.
  uint64_t text_end = 0;
  for (uint64_t X = 0; X < out.end; X += SECTOR) {
    if (X < text_end) {
      out.unsure.push_back(X);
      continue;
    }
    const Match m = s.rcg.recognize(s.ds, buf.subspan(X), 0);
    if (m.kind == 2 || m.type_code == 0) continue;
    out.found.emplace_back(X, m);
    if (m.text_length > SECTOR) text_end = X + m.text_length;
  }
  return out;
}

std::vector<Hit> FtScan::scan(uint64_t offset, std::span<const uint8_t> buf, uint64_t owned, const Starts* starts) {
  State& s = *state_;
  const uint64_t len = buf.size();
  const uint64_t own = std::min(len, owned);
  const uint64_t end = pass_end(len, owned);
  if (starts && starts->end != end) starts = nullptr;  // found in another buffer
  size_t next_start = 0, next_unsure = 0;
  // The recogniser's answer at X: from the starts found beforehand where
  // they cover X, else searched here.
  auto search = [&](uint64_t X) {
    if (!starts || X >= starts->end || X % SECTOR != 0) return s.rcg.recognize(s.ds, buf.subspan(X), 0);
    const auto& u = starts->unsure;
    while (next_unsure < u.size() && u[next_unsure] < X) ++next_unsure;
    if (next_unsure < u.size() && u[next_unsure] == X) return s.rcg.recognize(s.ds, buf.subspan(X), 0);
    const auto& f = starts->found;
    while (next_start < f.size() && f[next_start].first < X) ++next_start;
    return next_start < f.size() && f[next_start].first == X ? f[next_start].second : Match{};
  };
  uint64_t X = 0;
  if (s.resume >= 0 && static_cast<uint64_t>(s.resume) >= offset && static_cast<uint64_t>(s.resume) <= offset + own)
    X = static_cast<uint64_t>(s.resume) - offset;
  s.resume = -1;
  while (X < end) {
    const uint64_t R = offset + X;
    const Classes cl = s.classify(buf, X, R);
    s.eof_check(buf, X, R, cl.has_previous, 0);
    const Match m = search(X);
    int64_t step;
    if (m.kind == 2 || m.type_code == 0) {
      step = s.expand(R, buf, X, cl, nullptr);
    } else {
      const uint32_t c = m.type_code;
      if (c != 1 && !plain_text(c) &&
          s.geo.last != static_cast<int64_t>(R))
        s.geo.learn(R);
      step = s.expand(R, buf, X, cl, &m);
      if (step == 0 && !s.member_start) step = s.found(buf, X, R, m);
    }
    if (step < 0) {
      s.resume = static_cast<int64_t>(R);
      auto hits = s.emit(R);
      s.take_lists(*this);
      return hits;
    }
    X += step > 0 ? static_cast<uint64_t>(step) : SECTOR;
  }
  s.resume = static_cast<int64_t>(offset + X);
  auto hits = s.emit(offset + own);
  s.take_lists(*this);
  return hits;
}

std::vector<Hit> FtScan::finish() {
  State& s = *state_;
  uint64_t end = s.resume >= 0 ? static_cast<uint64_t>(s.resume) : 0;
  if (s.prev_class == 2 && s.empty_run >= 64 && s.prev_pos >= 0) {
    const uint64_t P = static_cast<uint64_t>(s.prev_pos), back = uint64_t{s.empty_run - 1} * SECTOR;
    if (P >= back) {
      const uint64_t start = P - back + uint64_t{s.run_dirty} * SECTOR;
      s.keep_run(P - back, uint64_t{s.empty_run} * SECTOR);
      end = std::min(end, start);
    }
  }
  while (!s.open.empty()) {
    Item& f = s.open.front();
    if (end <= f.start) {
      s.del(0, 0);
      continue;
    }
    const uint64_t rel = end - f.start;
    if (f.parser) {
      f.parser->forcibly_close(rel);
      St& st = f.parser->st();
      st.expected_end = st.expected_end ? std::min(st.expected_end, rel) : rel;
      f.end_state = END_BAD;
    } else {
      if (f.end_state != END_TEXT_RUN) {
        for (const auto& [zs, zl] : s.zero_regions)
          if (zs > f.start && zl >= 4096) {
            f.size = zs - f.start;
            break;
          }
        f.size = std::min(f.size, rel);
      }
      f.end_state = END_NONE;
    }
    s.del(0, 0);
  }
  s.prev_class = -1;
  s.resume = s.prev_pos = -1;
  s.empty_run = 0;
  s.run_dirty = 0;
  if (!s.zero_regions.empty()) {
    s.closed_regions.push_back(s.zero_regions.back());
    s.zero_regions.pop_back();
  }
  auto hits = s.emit(UINT64_MAX);
  s.take_lists(*this);
  return hits;
}

}  // namespace quorlin::scan::ftscan
