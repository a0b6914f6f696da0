// File kinds, read limits and the byte-size texts shown to the user.
#include "quorlin-viewer/kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer {
namespace {

// Leads from a path to how much of its file may be read. `extension` takes the last component's
// suffix, `kind_of` looks it up in a table sorted at compile time, and `read_limit` maps the kind
// to a byte count that `limit_text` can put into words. Kinds are plain strings, so a name has to
// be spelled alike in `kKinds`, `LIMITS` and the callers that compare it.
struct KindRow {
  std::string_view ext;
  std::string_view kind;
};

constexpr uint64_t MiB = 1024 * 1024;

// Sorted by extension for a binary search.
constexpr auto kKinds = [] {
  // The size has to cover the list: a longer list does not compile, while a larger size leaves
  // rows with an empty extension and kind, which sort to the front.
  std::array<KindRow, 73> rows{{
      {"c", "Text"},       {"h", "Text"},      {"js", "Text"},       {"md", "Text"},
      {"py", "Text"},      {"rs", "Text"},     {"sh", "Text"},       {"bat", "Text"},
      {"cfg", "Text"},     {"cpp", "Text"},    {"css", "Text"},      {"csv", "Text"},
      {"hpp", "Text"},     {"htm", "Text"},    {"ini", "Text"},      {"log", "Text"},
      {"sql", "Text"},     {"txt", "Text"},    {"xml", "Text"},      {"conf", "Text"},
      {"html", "Text"},    {"java", "Text"},   {"json", "Text"},     {"png", "Image"},
      {"jpg", "Image"},    {"jpeg", "Image"},  {"gif", "Image"},     {"bmp", "Image"},
      {"tif", "Image"},    {"tiff", "Image"},  {"ico", "Image"},     {"crw", "Image"},
      {"cr2", "Image"},    {"cr3", "Image"},   {"arw", "Image"},     {"nef", "Image"},
      {"raf", "Image"},    {"dng", "Image"},   {"rw2", "Image"},     {"ts", "Media"},
      {"m2ts", "Media"},   {"mts", "Media"},   {"mpg", "Media"},     {"mpeg", "Media"},
      {"vob", "Media"},    {"mp3", "Media"},   {"wav", "Media"},     {"ogg", "Media"},
      {"aac", "Media"},    {"wma", "Media"},   {"m4a", "Media"},     {"flac", "Media"},
      {"mp4", "Media"},    {"m4v", "Media"},   {"avi", "Media"},     {"mkv", "Media"},
      {"mov", "Media"},    {"wmv", "Media"},   {"asf", "Media"},     {"flv", "Media"},
      {"3gp", "Media"},    {"webm", "Media"},  {"pdf", "Pdf"},       {"odt", "Odf"},
      {"ods", "Odf"},      {"odp", "Odf"},     {"doc", "Document"},  {"xls", "Document"},
      {"ppt", "Document"}, {"rtf", "Document"}, {"docx", "Document"}, {"xlsx", "Document"},
      {"pptx", "Document"},
  }};
  std::sort(rows.begin(), rows.end(), [](const KindRow& a, const KindRow& b) {
    return a.ext < b.ext;
  });
  return rows;
}();

struct LimitRow {
  std::string_view kind;
  uint64_t limit;
};

constexpr std::array<LimitRow, 6> LIMITS{{{"Text", 32 * MiB},
                                          {"Image", 256 * MiB},
                                          {"Media", 4 * MiB},
                                          {"Pdf", 512 * MiB},
                                          {"Odf", 256 * MiB},
                                          {"Document", 256 * MiB}}};

constexpr std::array<const char*, 4> UNITS{"KB", "MB", "GB", "TB"};

// Returns a view into `path`, valid as long as the caller's text. "/a/b/./" loses "/", then "/.",
// leaving "/a/b" and so "b". The size guards stop the trimming at "/" and "/.", which both end up
// as the empty name.
std::string_view last_component(std::string_view path) {
  // Trailing separators and "." segments do not name a component.
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::string file_name(std::string_view path) { return lossy_utf8(last_component(path)); }

// "a.tar.GZ" gives "gz"; ".profile" and "name." both give "". Only ASCII letters are lowered,
// independent of the locale.
std::string extension(std::string_view path) {
  std::string_view name = last_component(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext = lossy_utf8(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// Matches exactly, so the caller passes a lower-case extension without its dot, as `extension`
// returns it: "JPG" would come out as "Binary". The view refers to a string literal and stays
// valid.
std::string_view kind_of(std::string_view ext) {
  auto it = std::lower_bound(kKinds.begin(), kKinds.end(), ext,
                             [](const KindRow& r, std::string_view e) { return r.ext < e; });
  if (it != kKinds.end() && it->ext == ext && !it->kind.empty()) return it->kind;
  return "Binary";
}

uint64_t read_limit(std::string_view kind) {
  for (const LimitRow& r : LIMITS) {
    if (r.kind == kind) return r.limit;
  }
  // "Binary" has no row in `LIMITS` and gets its limit here.
  return 32 * MiB;
}

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  return limit_text(bytes);
}

// The first division happens before the loop, so `unit` 0 already means KB: 32 MiB becomes
// 32768.0, then 32.0 with `unit` 1, "32.0 MB". 512 gives "0.5 KB". The bound on `unit` keeps
// larger values in TB instead of running past `UNITS`.
std::string limit_text(uint64_t bytes) {
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < UNITS.size()) {
    v /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, UNITS[unit]);
}

}  // namespace quorlin_viewer
