// The asset bundle compiled into the viewer: files (icons, legal texts)
// and translation catalogues, in three groups of sorted constant tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlin_assets {

struct File {
  std::string_view path;  // "/"-separated, no leading "/"
  std::span<const uint8_t> contents;
};

// A translation may hold several forms separated by U+001F.
struct Entry {
  std::string_view context, source, translation;
};

struct Catalogue {
  std::string_view name;
  std::span<const Entry> entries;  // sorted by context, then source
};

struct Group {
  std::span<const File> files;  // sorted by path, byte by byte
  std::span<const Catalogue> catalogues;
};

std::span<const Group> groups();

// The file at a path (leading "/" ignored), from the first group that has it.
std::optional<std::span<const uint8_t>> get(std::string_view path);
// The file as text, invalid UTF-8 replaced by U+FFFD.
std::optional<std::string> text(std::string_view path);
// The stored translation in the first catalogue of that name.
std::optional<std::string_view> raw_tr(std::string_view catalogue, std::string_view context,
                                       std::string_view source);
// The stored translation's first form.
std::optional<std::string_view> tr(std::string_view catalogue, std::string_view context,
                                   std::string_view source);

}  // namespace quorlin_assets
