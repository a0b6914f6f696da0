#include "tests/support/checks.hpp"

#include <gtest/gtest.h>

#include "tests/support/tree.hpp"

namespace quorlin::tests {

std::map<std::string, fs::FileEntry> tree_by_path(fs::FileSystem& fs, fs::FileId folder, TreeOptions options) {
  std::map<std::string, fs::FileEntry> out;
  Walker w(
      fs,
      [&](const fs::FileEntry& e, const std::string& path) {
        if (options.deleted || !e.deleted) out[path] = e;
        return true;
      },
      false);
  if (!options.deleted || !options.into_deleted) w.skip_deleted_folders();
  w.folder(folder, "", true);
  for (const auto& f : w.failures()) ADD_FAILURE() << f.path << ": " << f.error.message;
  return out;
}

std::vector<uint8_t> read_bytes(fs::FileSystem& fs, const fs::FileEntry& entry,
                                const std::optional<std::string>& stream) {
  auto data = read_all(fs, entry, stream);
  EXPECT_TRUE(data.has_value()) << entry.name << (stream ? ":" + *stream : "") << ": "
                                << (data ? "" : data.error().message);
  return data ? std::move(*data) : std::vector<uint8_t>{};
}

std::string read_chars(fs::FileSystem& fs, const fs::FileEntry& entry, const std::optional<std::string>& stream) {
  auto data = read_bytes(fs, entry, stream);
  return {data.begin(), data.end()};
}

}  // namespace quorlin::tests
