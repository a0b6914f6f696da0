// Helpers of the HFS reader's tests: opening images, walking trees, reading
// whole files.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/io.hpp"

namespace quorlin::fs::hfs_test {

inline std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string fmt_level(int i) { return fmt::format("/level_{:02d}", i); }

inline std::unique_ptr<FileSystem> open_dev(io::Device dev) {
  auto fs = fs::open(std::move(dev));
  EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

inline std::unique_ptr<FileSystem> open_image(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev.has_value()) << path;
  if (!dev) return nullptr;
  return open_dev(*dev);
}

inline std::vector<uint8_t> read_all(FileSystem& fs, const FileEntry& e) {
  std::vector<uint8_t> out, buf(1 << 20);
  for (uint64_t off = 0;;) {
    auto n = fs.read(e, off, buf);
    EXPECT_TRUE(n.has_value()) << e.name << ": " << (n ? "" : n.error().message);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    off += *n;
  }
  return out;
}

// Every entry under a folder by path; deleted ones only when asked.
inline void walk(FileSystem& fs, FileId dir, const std::string& prefix, std::map<std::string, FileEntry>& out,
                 bool with_deleted = false, int depth = 0) {
  auto list = fs.list(dir);
  ASSERT_TRUE(list.has_value()) << prefix << ": " << list.error().message;
  for (const auto& e : *list) {
    if (e.deleted && !with_deleted) continue;
    std::string path = prefix + e.name;
    out[path] = e;
    if (e.is_dir && depth < 64) walk(fs, e.id, path + "/", out, with_deleted, depth + 1);
  }
}

}  // namespace quorlin::fs::hfs_test
