// The current preview: what `load` makes of a path and the window shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorlin-viewer/text.hpp"
#include "quorlin-viewer/ui.hpp"

namespace quorlin_viewer {

namespace pdf {
struct Document;
}
namespace office {
struct Block;
}

// One rectangle of a picture (in picture pixels) and the texture holding it.
struct Tile {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  ui::Texture texture;
};

struct Image {
  std::vector<Tile> tiles;
  uint32_t width = 0, height = 0;
};

// A PDF document and its shown page; filled by the PDF reader.
struct Pdf {
  std::shared_ptr<const pdf::Document> doc;
  uint32_t page_count = 0;
  uint32_t page = 0;
  std::vector<Tile> tiles;
  uint32_t width = 0, height = 0;
};

// An office document's display blocks; filled by the office readers.
struct Office {
  std::shared_ptr<const std::vector<office::Block>> blocks;
};

class MediaPlayer;
namespace media {
struct WaveformCell;
}

// Audio and video: the player, the information lines and the waveform cell
// that the waveform thread fills.
struct Media {
  std::shared_ptr<MediaPlayer> player;
  std::vector<std::pair<std::string, std::string>> info;
  std::shared_ptr<media::WaveformCell> waveform;
};

// One display row of a text preview: a byte range of `text`. Eight bytes,
// since a text of short lines has a row for every few bytes (a decoded
// text stays below 4 GiB, a row below 2,050 bytes).
struct TextRow {
  uint32_t offset = 0;
  uint16_t length = 0;
  uint16_t chars = 0;  // characters in the row, for the scroll width
};

struct Text {
  std::vector<uint8_t> bytes;
  std::string text;
  bool truncated = false;
  Enc enc = Enc::Utf8;
  // View state: rows of `text`, rebuilt when the encoding changes, and the
  // selection for copying (byte offsets into `text`; anchor == caret is
  // none).
  std::vector<TextRow> rows;
  uint32_t widest = 0;
  uint64_t top = 0;
  size_t sel_anchor = 0, sel_caret = 0;
  bool selecting = false;
};

// A hex dump read row by row from the open file while it is visible.
struct Hex {
  uint64_t len = 0;
  std::shared_ptr<int> file;  // the open file descriptor, closed with the last share
  uint64_t top = 0;           // first visible row (view state)
};

struct Message {
  std::string text;
};

using Content = std::variant<Image, Pdf, Office, Media, Text, Hex, Message>;

// Splits `t.text` into display rows (line feeds end rows; very long lines
// are cut into pieces so that one row never costs more than a screenful).
void layout_rows(Text& t);

// Replaces the text with the decoding of the kept bytes in `e`.
void set_encoding(Text& t, Enc e);

}  // namespace quorlin_viewer
