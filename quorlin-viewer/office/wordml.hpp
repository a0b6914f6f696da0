// List numbering and paragraph styles of word-processing documents, and the
// run and numeral helpers of the text-body reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

struct LevelDef {
  std::string format = "decimal";
  std::string text;
  uint64_t start = 1;
};

struct ParaStyle {
  std::optional<uint32_t> level;
  std::optional<std::string> num_id, parent;
};

struct Numbering {
  std::unordered_map<std::string, std::array<LevelDef, 9>> abstracts;
  std::unordered_map<std::string, std::string> instances;
  std::unordered_map<std::string, std::array<uint64_t, 9>> counters;
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint64_t>>> overrides;
  std::unordered_map<std::string, ParaStyle> styles;
};

Numbering read_numbering(std::span<const uint8_t> numbering_xml, std::span<const uint8_t> styles_xml);

// The list label of the next paragraph of instance `id` at `level` (counters
// advance); none when the instance or its definition is unknown.
std::optional<std::string> list_label(Numbering& n, const std::string& id, uint32_t level);
// (numbering id, level) found along a paragraph style chain.
std::optional<std::pair<std::string, uint32_t>> style_numbering(const Numbering& n, const std::string& style);

void add_run(std::vector<Run>& runs, const Run& look, std::string_view text);
std::string list_number(uint64_t n);  // lower-case roman numeral

}  // namespace quorlin_viewer::office
