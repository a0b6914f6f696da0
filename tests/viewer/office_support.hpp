// Helpers of the office suites: documents built in memory and block lists
// flattened to text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace viewer_tests {

// A ZIP archive (stored or deflated by zlib) of (name, bytes) entries.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = true);

// Every text of the blocks in order, one line per block (cells of a row
// joined by tabs, rows of a grid and paragraphs of a shape by line feeds).
std::string block_text(const quorlin_viewer::office::Blocks& blocks);
// The text without any white space, for comparing with other extractors.
std::string squeeze(const std::string& s);

quorlin_viewer::office::Blocks blocks_of(const std::string& ext, const std::string& bytes);

}  // namespace viewer_tests
