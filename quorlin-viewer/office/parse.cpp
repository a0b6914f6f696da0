// The office entry point: the reader by extension, RTF lines, the block cap.
#include <fmt/format.h>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

// Routes a document to the zip, OLE or RTF reader by its extension, matched exactly and in lower
// case. Zip and OLE results pass through as they come, while RTF text is cut here into one
// paragraph per line. Whichever reader ran, a block result leaves with at most MAX_BLOCKS entries.
std::string corrupt(std::string_view why) { return fmt::format("{} ({})", CORRUPT, why); }

Parsed parse(std::string_view ext, std::span<const uint8_t> bytes) {
  Parsed out;
  if (ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "odt" || ext == "ods" || ext == "odp") {
    out = parse_zip(ext, bytes);
  } else if (ext == "doc" || ext == "xls" || ext == "ppt") {
    out = parse_ole(ext, bytes);
  } else if (ext == "rtf") {
    std::string text = rtf(bytes);
    Blocks blocks;
    size_t i = 0;
    while (i < text.size() && blocks.size() < MAX_BLOCKS) {
      size_t nl = text.find('\n', i);
      size_t end = nl == std::string::npos ? text.size() : nl;
      // A carriage return is dropped only when a newline follows it: "a\r\nb" gives "a" and "b".
      size_t cut = end > i && text[end - 1] == '\r' && nl != std::string::npos ? end - 1 : end;
      blocks.push_back({Block::Para{text.substr(i, cut - i)}});
      if (nl == std::string::npos) break;
      i = nl + 1;
    }
    out = std::move(blocks);
  } else {
    return std::string(UNSUPPORTED);
  }
  if (auto* b = std::get_if<Blocks>(&out); b && b->size() > MAX_BLOCKS) b->resize(MAX_BLOCKS);
  return out;
}

}  // namespace quorlin_viewer::office
