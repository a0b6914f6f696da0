// Numbering and style parts of word-processing documents, list labels and
// roman numerals.
#include <fmt/format.h>

#include "quorlin-viewer/office/wordml.hpp"
#include "quorlin-viewer/office/xml.hpp"

namespace quorlin_viewer::office {
namespace {

constexpr uint32_t NO_LEVEL = 9;
constexpr int MAX_STYLE_CHAIN = 16;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string letters(uint64_t n) {
  if (n == 0) return {};
  char c = static_cast<char>('a' + (n - 1) % 26);
  uint64_t times = ((n - 1) / 26) % 64 + 1;
  return std::string(times, c);
}

std::string format_number(std::string_view format, uint64_t n) {
  if (format == "decimalZero") return fmt::format("{:02}", n);
  if (format == "lowerRoman") return list_number(n);
  if (format == "upperRoman") return upper(list_number(n));
  if (format == "lowerLetter") return letters(n);
  if (format == "upperLetter") return upper(letters(n));
  return fmt::format("{}", n);
}

}  // namespace

Numbering read_numbering(std::span<const uint8_t> numbering_xml, std::span<const uint8_t> styles_xml) {
  Numbering n;
  std::optional<std::string> a, num;
  uint32_t level = NO_LEVEL;
  XmlReader r(numbering_xml);
  while (auto e = r.next()) {
    if (!e->element()) continue;
    std::string_view name = e->local();
    if (name == "abstractNum") {
      a = attr(*e, "abstractNumId");
      num.reset();
    } else if (name == "num") {
      num = attr(*e, "numId");
      a.reset();
    } else if (name == "lvl" || name == "lvlOverride") {
      auto v = attr(*e, "ilvl");
      auto l = v ? parse_u64(*v) : std::nullopt;
      level = l && *l < NO_LEVEL ? static_cast<uint32_t>(*l) : NO_LEVEL;
      // An unreadable or out-of-range level is none.
      if (l && *l >= NO_LEVEL) level = NO_LEVEL;
    } else if ((name == "numFmt" || name == "start" || name == "lvlText") && level < NO_LEVEL && a) {
      auto& def = n.abstracts[*a][level];
      auto v = attr(*e, "val");
      if (name == "numFmt") {
        def.format = v.value_or("");
      } else if (name == "start") {
        auto s = v ? parse_u64(*v) : std::nullopt;
        def.start = s.value_or(1);
      } else {
        def.text = v.value_or("");
      }
    } else if (name == "startOverride" && level < NO_LEVEL && num) {
      auto v = attr(*e, "val");
      auto s = v ? parse_u64(*v) : std::nullopt;
      n.overrides[*num].emplace_back(level, s.value_or(1));
    } else if (name == "abstractNumId" && num) {
      n.instances[*num] = attr(*e, "val").value_or("");
    }
  }
  std::optional<std::string> style;
  XmlReader s(styles_xml);
  while (auto e = s.next()) {
    if (!e->element()) continue;
    std::string_view name = e->local();
    if (name == "style") {
      style = attr(*e, "styleId");
      if (style) n.styles[*style] = ParaStyle{};
      continue;
    }
    if (!style) continue;
    auto it = n.styles.find(*style);
    if (it == n.styles.end()) continue;
    if (name == "numId") {
      it->second.num_id = attr(*e, "val");
    } else if (name == "ilvl") {
      auto v = attr(*e, "val");
      auto l = v ? parse_u32(*v) : std::nullopt;
      it->second.level = l;
    } else if (name == "basedOn") {
      it->second.parent = attr(*e, "val");
    }
  }
  return n;
}

std::optional<std::pair<std::string, uint32_t>> style_numbering(const Numbering& n, const std::string& start) {
  std::optional<std::string> id;
  std::optional<uint32_t> level;
  std::string cur = start;
  for (int i = 0; i < MAX_STYLE_CHAIN; ++i) {
    auto it = n.styles.find(cur);
    if (it == n.styles.end()) break;
    if (!id && it->second.num_id) id = it->second.num_id;
    if (!level && it->second.level) level = it->second.level;
    if (!it->second.parent) break;
    cur = *it->second.parent;
  }
  if (!id || *id == "0") return std::nullopt;
  return std::pair{*id, level.value_or(0)};
}

std::optional<std::string> list_label(Numbering& n, const std::string& id, uint32_t level) {
  auto inst = n.instances.find(id);
  if (inst == n.instances.end()) return std::nullopt;
  auto abs = n.abstracts.find(inst->second);
  if (abs == n.abstracts.end()) return std::nullopt;
  const auto& defs = abs->second;
  uint32_t w = std::min<uint32_t>(level, 8);
  auto& counters = n.counters.try_emplace(id).first->second;
  if (auto ov = n.overrides.find(id); ov != n.overrides.end()) {
    for (auto [l, s] : ov->second) {
      if (l < 9) counters[l] = s < defs[l].start ? 0 : s - defs[l].start;
    }
    n.overrides.erase(ov);
  }
  counters[w] += 1;
  for (uint32_t k = w + 1; k < 9; ++k) counters[k] = 0;
  const LevelDef& def = defs[w];
  if (def.format == "none") return std::string{};
  if (def.format == "bullet") return std::string("\u2022");
  std::string label = def.text;
  for (uint32_t k = 0; k <= w; ++k) {
    std::string ph = fmt::format("%{}", k + 1);
    uint64_t num = (counters[k] == 0 ? 0 : counters[k] - 1) + defs[k].start;
    std::string value = format_number(defs[k].format, num);
    std::string out;
    size_t i = 0;
    while (true) {
      size_t at = label.find(ph, i);
      if (at == std::string::npos) break;
      out.append(label, i, at - i);
      out += value;
      i = at + ph.size();
    }
    out.append(label, i);
    label = std::move(out);
  }
  return label;
}

void add_run(std::vector<Run>& runs, const Run& look, std::string_view text) {
  if (!runs.empty() && runs.back().same_look(look)) {
    runs.back().text += text;
    return;
  }
  Run r = look;
  r.text = std::string(text);
  runs.push_back(std::move(r));
}

std::string list_number(uint64_t n) {
  static constexpr std::pair<uint64_t, std::string_view> PAIRS[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  for (auto [v, s] : PAIRS) {
    while (n >= v && out.size() < 64) {
      out += s;
      n -= v;
    }
  }
  return out;
}

}  // namespace quorlin_viewer::office
