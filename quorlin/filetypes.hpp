// The file-type catalogue of the signature carver: one row per type, with
// its four-character code and its file extensions (the first is the
// type's default).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorlin::filetypes {

struct FileType {
  uint32_t code = 0;
  std::span<const std::string_view> extensions;
};

// The catalogue in its fixed order; empty until the carver's types are
// built.
extern const std::span<const FileType> FILE_TYPES;

}  // namespace quorlin::filetypes
