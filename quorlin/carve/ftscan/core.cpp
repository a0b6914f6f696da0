// The scanner's lookups (descriptor by code, family of a start) and the
// tail check that ends files of types with a strong tail rule at the
// sector where that rule holds.
#include <algorithm>

#include "quorlin/carve/ftscan/scanner.hpp"

namespace quorlin::scan::ftscan {

namespace {

// Text carving leaves the text kinds to the text detectors, except plain
// text itself.
bool admit_main(const Desc& d, bool text_carving) {
  const bool text_kind = d.type->flags & (filetypes::TEXT8 | filetypes::TEXT16);
  const uint32_t c = d.type->code;
  return !(text_carving && text_kind && !plain_text(c));
}

bool admit_inside_text(const Desc& d) {
  const uint32_t c = d.type->code;
  return !(d.type->flags & (filetypes::TEXT8 | filetypes::TEXT16)) && !plain_text(c);
}

bool text_carving_on(const std::vector<Desc>& ds) {
  for (const auto& d : ds)
    if (d.type->code == filetypes::code("TXTA")) return d.enabled;
  return false;
}

}  // namespace

ScanCore::ScanCore(std::vector<Desc> descs)
    : ds(std::move(descs)), rcg(ds, [on = text_carving_on(ds)](const Desc& d) { return admit_main(d, on); }) {
  if (text_carving_on(ds)) rcg_text.emplace(ds, admit_inside_text);
  code_index.reserve(ds.size());
  for (size_t i = 0; i < ds.size(); ++i) code_index.emplace_back(ds[i].type->code, static_cast<uint16_t>(i));
  std::sort(code_index.begin(), code_index.end());
}

const Desc* ScanCore::desc_of(uint32_t code) const {
  auto it = std::lower_bound(code_index.begin(), code_index.end(), std::pair<uint32_t, uint16_t>(code, 0));
  return it != code_index.end() && it->first == code ? &ds[it->second] : nullptr;
}

// The first byte of a new start's triple of closing thresholds (the
// file's own code is family 0, handled by the caller).
size_t ScanCore::family(uint32_t code) const {
  const Desc* d = desc_of(code);
  if (!d) return 21;
  if (d->type->flags & filetypes::TEXT8) return 3;
  if (d->type->flags & filetypes::TEXT16) return 6;
  const std::string_view g = d->row ? d->row->group : std::string_view{};
  if (g == "Graphics, Picture") return 9;
  if (g == "Multimedia" || g == "Multimedia Audio" || g == "Multimedia Video") return 12;
  if (g == "Document" || g == "Document Spreadsheet") return 15;
  if (g == "Executable, Library, DLL") return 18;
  return 21;
}

void ScanCore::eof_check(std::span<const uint8_t> buf, uint64_t X, uint64_t R, bool has_previous, size_t from) {
  if (tail.empty() || X > buf.size() || buf.size() - X < SECTOR) return;
  const auto sector = buf.subspan(X, SECTOR);
  const uint64_t e = last_nonzero_end(sector, 1);
  if (e == 0) return;
  const uint64_t window = has_previous && X >= SECTOR ? X - SECTOR : X;
  for (size_t j = from; j < tail.size();) {
    const Desc& d = ds[tail[j]];
    const uint64_t last_q = std::min<uint64_t>(e + d.type->tail_slack, SECTOR);
    uint64_t q = e;
    bool hit = false;
    for (; q <= last_q && !hit; ++q) {
      Match m;
      hit = d.recognize(buf.subspan(window, X + q - window), m, TAIL_MODE);
    }
    if (!hit) {
      ++j;
      continue;
    }
    const uint64_t end = R + (q - 1);
    for (size_t k = 0; k < open.size();) {
      Item& f = open[k];
      if (f.code != d.type->code) return;
      if (record_gone(f)) {
        del(k, 2);
      } else if (f.start < end) {
        f.size = end - f.start;
        f.end_state = END_TAIL;
        del(k, 1);
      } else {
        ++k;
      }
    }
    tail.erase(tail.begin() + static_cast<ptrdiff_t>(j));
  }
}

}  // namespace quorlin::scan::ftscan
