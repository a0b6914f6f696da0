// Compound files (structured storage) read from bytes in memory: the header,
// the sector allocation tables, the directory tree and streams by path.
// Every chain is walked with a visited set and every count is bounded by
// the file's own size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlin_viewer::office {

class CompoundFile {
 public:
  struct Entry {
    std::string path;  // names joined with '/' from the root (root excluded)
    bool stream = false;
    uint32_t index = 0;
  };

  // The container over `bytes` (which must outlive it), or why it is not one.
  static std::variant<CompoundFile, std::string> open(std::span<const uint8_t> bytes);
  // A stream directly under the root, read whole up to `limit` bytes.
  std::optional<std::vector<uint8_t>> stream(std::string_view name, uint64_t limit = 268'435'456) const;
  std::optional<std::vector<uint8_t>> read(uint32_t index, uint64_t limit) const;
  // Every entry below the root, depth first, each storage before its children.
  const std::vector<Entry>& entries() const { return walk_; }

 private:
  struct Dir {
    std::string name;
    uint8_t type = 0;
    uint32_t left = 0, right = 0, child = 0, start = 0;
    uint64_t size = 0;
  };
  std::vector<uint32_t> chain(const std::vector<uint32_t>& fat, uint32_t start, uint64_t max_links) const;
  std::span<const uint8_t> sector(uint32_t n) const;
  void walk(uint32_t child, const std::string& prefix, std::vector<bool>& seen, int depth);

  std::span<const uint8_t> bytes_;
  uint32_t shift_ = 9, mini_shift_ = 6, cutoff_ = 4096;
  std::vector<uint32_t> fat_, minifat_;
  std::vector<Dir> dirs_;
  std::vector<uint8_t> ministream_;
  std::vector<Entry> walk_;
};

}  // namespace quorlin_viewer::office
