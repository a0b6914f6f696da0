// The display model of every office reader: one flat list of blocks that
// the page drawing consumes, and the entry point that picks a reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorlin_viewer::office {

// A colour of a document: red, green, blue, always drawn opaque.
using Rgb = std::array<uint8_t, 3>;

// Alignment bytes: 0 left (and every unknown value), 1 centre, 2 right.
constexpr uint8_t ALIGN_LEFT = 0, ALIGN_CENTRE = 1, ALIGN_RIGHT = 2;

// At most this many blocks reach the page.
constexpr size_t MAX_BLOCKS = 50'000;

struct Run {
  std::string text;
  std::optional<float> size;  // points
  std::optional<Rgb> color;
  bool bold = false, italic = false, underline = false;
  // Same size, colour and flags (the text is not compared).
  bool same_look(const Run& o) const {
    return size == o.size && color == o.color && bold == o.bold && italic == o.italic &&
           underline == o.underline;
  }
};

struct CellStyle {
  std::optional<float> size;
  std::optional<Rgb> color, fill;
  bool bold = false, italic = false;
  uint8_t align = ALIGN_LEFT;
  bool operator==(const CellStyle&) const = default;
};

struct Cell {
  std::string text;
  CellStyle style;
  uint16_t col_span = 0, row_span = 0;  // 0 and 1 both mean one
  bool covered = false;                 // inside another cell's merged area
};

// An encoded picture the image loaders can decode; copies share the bytes.
struct Pic {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  uint64_t id = 0;
};

struct Shape {
  std::vector<std::pair<bool, std::string>> paras;  // (bullet, text)
  std::optional<Rgb> color, fill;
  uint32_t height_pct = 0;  // of the slide's height; 0 unknown
  float size = 18;          // points
  uint8_t align = ALIGN_LEFT;
};

struct Slide {
  std::vector<Shape> shapes;
  std::vector<Pic> pics;
  uint32_t number = 0;  // 1-based, with gaps where a slide was unreadable
};

using Rows = std::vector<std::vector<std::string>>;
using SheetRows = std::vector<std::vector<Cell>>;

struct Block {
  struct Heading { std::string text; };
  struct Para { std::string text; };
  struct Styled { std::vector<Run> runs; uint8_t align = ALIGN_LEFT; };
  struct Grid { Rows rows; };
  struct Sheet { SheetRows rows; };
  struct Image { Pic pic; };
  struct Slide { office::Slide slide; };
  std::variant<Heading, Para, Styled, Grid, Sheet, Image, Slide> v;
};

using Blocks = std::vector<Block>;

// The block list of a document, or the text of why there is none. The
// extension is lower case without the dot.
using Parsed = std::variant<Blocks, std::string>;
Parsed parse(std::string_view ext, std::span<const uint8_t> bytes);

// The error texts that reach the user.
inline constexpr std::string_view UNSUPPORTED = "File format is unsupported. Sorry.";
inline constexpr std::string_view CORRUPT = "The file is corrupt or its format is unsupported.";
std::string corrupt(std::string_view why);  // CORRUPT with the reason in brackets

// The readers behind parse.
Parsed parse_zip(std::string_view ext, std::span<const uint8_t> bytes);
Parsed parse_ole(std::string_view ext, std::span<const uint8_t> bytes);
std::string rtf(std::span<const uint8_t> bytes);

}  // namespace quorlin_viewer::office
