// The format parsers and structure checkers the carver binds to catalogue
// names. A name neither table holds binds nothing: its type is found by its
// rules alone and sized by the scanner's defaults. Each parser or checker
// adds its header and one row here.
#include <array>
#include <string_view>

#include "quorlin/scan/ftparse/parsers.hpp"
#include "quorlin/scan/ftscan/parser.hpp"

namespace quorlin::scan::ftscan {

namespace {

struct NamedChecker {
  std::string_view name;
  Checker fn;
};
struct NamedParser {
  std::string_view name;
  NewParser fn;
};

// Checkers, by the catalogue's checker name.
constexpr NamedChecker CHECKERS[] = {
    {"", nullptr},
    {"Pdf", check_pdf},
    {"Bmp", check_bmp},
    {"ImagePng", png::check_png},
    {"MacPaint", gif::check_macpaint},
    {"ArcGzip", gzip::check_gzip},
    {"MP4", video::check_mp4},
    {"VideoFlv", video::check_flv},
    {"Mkv", video::check_mkv},
    {"VideoSwf", video::check_swf},
    {"Mpeg", mpeg::check_mpeg},
};

// Parser constructors, by the catalogue's parser name.
constexpr NamedParser PARSERS[] = {
    {"", nullptr},
    {"Jpeg", jpeg::new_jpeg},
    {"Tiff", tiff::new_tiff},
    {"PDF", new_pdf},
    {"ImagePng", png::new_png},
    {"ImageGif", gif::new_gif},
    {"MacPaint", gif::new_macpaint},
    {"ZIP", zip::new_zip},
    {"ArcGzip", gzip::new_gzip},
    {"MP4", video::new_mp4},
    {"VideoFlv", video::new_flv},
    {"Mpeg", mpeg::new_mpeg},
};

}  // namespace

Checker checker_named(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& c : CHECKERS)
    if (c.name == name) return c.fn;
  return nullptr;
}

NewParser parser_named(std::string_view name) {
  if (name.empty()) return nullptr;
  for (const auto& p : PARSERS)
    if (p.name == name) return p.fn;
  return nullptr;
}

}  // namespace quorlin::scan::ftscan
