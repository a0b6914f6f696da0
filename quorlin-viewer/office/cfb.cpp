// The compound-file container.
#include "quorlin-viewer/office/le.hpp"
#include "quorlin-viewer/office/cfb.hpp"

#include <algorithm>
#include <cstring>

#include "quorlin-viewer/office/codepage.hpp"

namespace quorlin_viewer::office {
namespace {

constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t MAX_REG = 0xFFFFFFFA;
constexpr int MAX_TREE_DEPTH = 256;


}  // namespace

std::span<const uint8_t> CompoundFile::sector(uint32_t n) const {
  uint64_t size = 1ull << shift_;
  uint64_t at = (static_cast<uint64_t>(n) + 1) << shift_;
  if (n > MAX_REG || at >= bytes_.size()) return {};
  return bytes_.subspan(at, std::min<uint64_t>(size, bytes_.size() - at));
}

std::vector<uint32_t> CompoundFile::chain(const std::vector<uint32_t>& fat, uint32_t start, uint64_t max_links) const {
  std::vector<uint32_t> out;
  std::vector<bool> seen(fat.size(), false);
  uint32_t s = start;
  while (s < fat.size() && !seen[s] && out.size() < max_links) {
    seen[s] = true;
    out.push_back(s);
    s = fat[s];
  }
  return out;
}

std::variant<CompoundFile, std::string> CompoundFile::open(std::span<const uint8_t> bytes) {
  static constexpr uint8_t SIG[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (bytes.size() < 512) return std::string("the file is shorter than a compound-file header");
  if (std::memcmp(bytes.data(), SIG, 8) != 0) return std::string("no compound-file signature");
  CompoundFile f;
  f.bytes_ = bytes;
  uint16_t major = le16(bytes, 0x1A);
  f.shift_ = le16(bytes, 0x1E);
  f.mini_shift_ = le16(bytes, 0x20);
  if ((f.shift_ != 9 && f.shift_ != 12) || (major != 3 && major != 4)) return std::string("unsupported sector size or version");
  if (f.mini_shift_ != 6) return std::string("unsupported mini sector size");
  f.cutoff_ = le32(bytes, 0x38);
  uint64_t sectors_in_file = bytes.size() >> f.shift_;
  // The allocation table's sectors: the header's 109, then the DIFAT chain.
  std::vector<uint32_t> fat_sectors;
  uint32_t nfat = le32(bytes, 0x2C);
  for (size_t i = 0; i < 109 && fat_sectors.size() < nfat; ++i) fat_sectors.push_back(le32(bytes, 0x4C + 4 * i));
  uint32_t difat = le32(bytes, 0x44);
  std::vector<uint32_t> seen_difat;
  uint32_t per = (1u << f.shift_) / 4;
  while (difat <= MAX_REG && fat_sectors.size() < nfat && seen_difat.size() < sectors_in_file) {
    if (std::find(seen_difat.begin(), seen_difat.end(), difat) != seen_difat.end()) break;
    seen_difat.push_back(difat);
    auto s = f.sector(difat);
    if (s.empty()) break;
    for (uint32_t i = 0; i + 1 < per && fat_sectors.size() < nfat; ++i) fat_sectors.push_back(le32(s, 4 * i));
    difat = le32(s, 4 * (per - 1));
  }
  for (uint32_t fs : fat_sectors) {
    if (f.fat_.size() >= sectors_in_file + per) break;
    auto s = f.sector(fs);
    for (uint32_t i = 0; i < per; ++i) f.fat_.push_back(i * 4 + 4 <= s.size() ? le32(s, 4 * i) : END_OF_CHAIN);
  }
  if (f.fat_.empty()) return std::string("no sector allocation table");
  // The directory.
  auto dir_chain = f.chain(f.fat_, le32(bytes, 0x30), sectors_in_file);
  if (dir_chain.empty()) return std::string("no directory");
  for (uint32_t ds : dir_chain) {
    auto s = f.sector(ds);
    for (size_t at = 0; at + 128 <= s.size(); at += 128) {
      auto e = s.subspan(at, 128);
      Dir d;
      uint16_t nlen = std::min<uint16_t>(le16(e, 64), 64);
      d.name = utf16le(e.first(nlen >= 2 ? nlen - 2 : 0));
      d.type = e[66];
      d.left = le32(e, 68);
      d.right = le32(e, 72);
      d.child = le32(e, 76);
      d.start = le32(e, 116);
      d.size = major == 3 ? le32(e, 120) : (static_cast<uint64_t>(le32(e, 124)) << 32 | le32(e, 120));
      f.dirs_.push_back(std::move(d));
    }
  }
  if (f.dirs_.empty() || f.dirs_[0].type != 5) return std::string("no root entry");
  // The mini stream and its allocation table.
  uint32_t nmini = le32(bytes, 0x40);
  for (uint32_t ms : f.chain(f.fat_, le32(bytes, 0x3C), std::min<uint64_t>(nmini, sectors_in_file))) {
    auto s = f.sector(ms);
    for (uint32_t i = 0; i < per; ++i) f.minifat_.push_back(i * 4 + 4 <= s.size() ? le32(s, 4 * i) : END_OF_CHAIN);
  }
  const Dir& root = f.dirs_[0];
  uint64_t mini_size = std::min<uint64_t>(root.size, bytes.size());
  for (uint32_t ms : f.chain(f.fat_, root.start, sectors_in_file)) {
    if (f.ministream_.size() >= mini_size) break;
    auto s = f.sector(ms);
    f.ministream_.insert(f.ministream_.end(), s.begin(), s.end());
  }
  if (f.ministream_.size() > mini_size) f.ministream_.resize(mini_size);
  std::vector<bool> seen(f.dirs_.size(), false);
  seen[0] = true;
  f.walk(root.child, "", seen, 0);
  return f;
}

void CompoundFile::walk(uint32_t child, const std::string& prefix, std::vector<bool>& seen, int depth) {
  // An in-order walk of one storage's sibling tree, each storage's children
  // after it; siblings are followed on an explicit stack.
  if (depth > MAX_TREE_DEPTH) return;
  std::vector<uint32_t> stack;
  uint32_t cur = child;
  while (true) {
    while (cur < dirs_.size() && !seen[cur]) {
      seen[cur] = true;
      stack.push_back(cur);
      cur = dirs_[cur].left;
    }
    if (stack.empty()) break;
    uint32_t n = stack.back();
    stack.pop_back();
    const Dir& d = dirs_[n];
    if (d.type == 1 || d.type == 2) {
      std::string path = prefix.empty() ? d.name : prefix + "/" + d.name;
      walk_.push_back({path, d.type == 2, n});
      if (d.type == 1) walk(d.child, path, seen, depth + 1);
    }
    cur = dirs_[n].right;
  }
}

std::optional<std::vector<uint8_t>> CompoundFile::read(uint32_t index, uint64_t limit) const {
  if (index >= dirs_.size() || dirs_[index].type != 2) return std::nullopt;
  const Dir& d = dirs_[index];
  uint64_t want = std::min(d.size, limit);
  std::vector<uint8_t> out;
  if (d.size < cutoff_) {
    uint64_t ms = 1ull << mini_shift_;
    for (uint32_t s : chain(minifat_, d.start, want / ms + 1)) {
      if (out.size() >= want) break;
      uint64_t at = static_cast<uint64_t>(s) * ms;
      if (at + ms > ministream_.size()) return std::nullopt;
      out.insert(out.end(), ministream_.begin() + static_cast<long>(at), ministream_.begin() + static_cast<long>(at + ms));
    }
  } else {
    uint64_t ss = 1ull << shift_;
    for (uint32_t s : chain(fat_, d.start, want / ss + 1)) {
      if (out.size() >= want) break;
      auto sec = sector(s);
      if (sec.size() < std::min<uint64_t>(ss, want - out.size())) return std::nullopt;
      out.insert(out.end(), sec.begin(), sec.end());
    }
  }
  if (out.size() < want) return std::nullopt;
  out.resize(want);
  return out;
}

std::optional<std::vector<uint8_t>> CompoundFile::stream(std::string_view name, uint64_t limit) const {
  for (const auto& e : walk_) {
    if (e.stream && e.path == name) return read(e.index, limit);
  }
  return std::nullopt;
}

}  // namespace quorlin_viewer::office
