// The plain-text checker and the refinement of text codes. A text's start
// is taken where the fast check finds at least four bytes of text and the
// block detector agrees; its kind (XML, HTML, a script...) comes from the
// detector, and plain text is then matched against the head rules of the
// catalogue's text types.
#include "quorlin/carve/ftscan/text.hpp"

#include <algorithm>
#include <string_view>

#include "quorlin/carve/filetypes.hpp"

namespace quorlin::scan::ftscan::text {

namespace {

constexpr uint32_t TXTA = filetypes::code("TXTA"), TXTU = filetypes::code("TXTU");
constexpr uint32_t TEXT_KINDS = filetypes::TEXT8 | filetypes::TEXT16;

bool wanted(const Desc& d, uint32_t kind) {
  return d.enabled && (d.type->flags & TEXT_KINDS) == kind && d.type->code != TXTA && d.type->code != TXTU;
}

std::optional<Recognizer> of_kind(const std::vector<Desc>& ds, uint32_t kind) {
  if (std::none_of(ds.begin(), ds.end(), [&](const Desc& d) { return wanted(d, kind); })) return std::nullopt;
  return Recognizer(ds, [kind](const Desc& d) { return wanted(d, kind); });
}

bool within(std::span<const uint8_t> b, std::string_view text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// The matched code of a head-rules-only search, or `otherwise`.
uint32_t asked(const std::optional<Recognizer>& r, std::span<const uint8_t> b, const std::vector<Desc>& ds,
               uint32_t otherwise) {
  if (!r) return otherwise;
  const Match m = r->recognize(ds, b, RULES_ONLY);
  return m.kind == 2 ? otherwise : m.type_code;
}

}  // namespace

TextRecognizers recognizers(const std::vector<Desc>& ds) {
  TextRecognizers tr;
  tr.on = std::any_of(ds.begin(), ds.end(), [](const Desc& d) { return d.enabled && d.type->code == TXTA; });
  if (!tr.on) return tr;
  tr.a = of_kind(ds, filetypes::TEXT8);
  tr.b = of_kind(ds, filetypes::TEXT16);
  return tr;
}

bool check_text_rcg(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool run) {
  if (!run) return false;
  const auto b = bytes.first(static_cast<size_t>(std::min<uint64_t>(length, bytes.size())));
  const uint32_t fast = recover::text::fast_check_text_size(b, std::min<uint64_t>(b.size(), 512));
  const uint32_t size = fast & 0x7FFFFFFF;
  const bool utf16 = (fast & 0x80000000u) != 0;
  if (size < 4) return false;
  recover::text::TextState st;
  st.size_hint = size;
  const uint64_t n = recover::text::is_text(utf16, b, b.size(), st);
  if (n <= 3) return false;
  m.type_code = (st.kind == 1 || st.kind >= 3) ? st.kind : utf16 ? TXTU : TXTA;
  m.kind = st.end < b.size() ? 1 : 0;
  m.text_length = n;
  m.parser = utf16 ? new_unicode : new_text;
  m.score = Score{1, 10};
  return true;
}

uint32_t refine_text(uint32_t code, std::span<const uint8_t> bytes, uint64_t length, const std::vector<Desc>& ds,
                     const TextRecognizers& tr) {
  const auto b = bytes.first(static_cast<size_t>(std::min<uint64_t>(length, bytes.size())));
  if (code == recover::text::kXml) {
    if (!tr.on || b.size() < 256) return code;
    const auto head = b.first(256);
    if (within(head, "Microsoft ResX Schema")) return filetypes::code("RESX");
    if (within(head, "<FictionBook ")) return filetypes::code("_FB2");
    if (within(head, "<abiword")) return filetypes::code("ABW");
    return code;
  }
  // A text whose first lines read as C source may be a format written in
  // C syntax (an X pixmap): its own head rule tells.
  if ((code == TXTA || code == recover::text::kCSource) && tr.on) code = asked(tr.a, b, ds, code);
  if (code == TXTU && tr.on) code = asked(tr.b, b, ds, TXTU);
  return code == recover::text::kUtf8Bom ? TXTA : code;
}

}  // namespace quorlin::scan::ftscan::text
