#include "platform/mounts.hpp"

#include <fstream>

namespace quorlin::platform {

namespace {

// The kernel writes space, tab, newline and backslash in mount fields as a
// backslash and three octal digits.
std::string unescape(std::string_view f) {
  std::string out;
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '\\' && i + 3 < f.size() && octal(f[i + 1]) && octal(f[i + 2]) && octal(f[i + 3])) {
      out.push_back(char((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(f[i]);
  }
  return out;
}

std::string_view field(std::string_view line, size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

}  // namespace

bool parse_mount_line(std::string_view line, std::string& source, std::string& point) {
  size_t pos = 0;
  auto src = field(line, pos);
  auto mnt = field(line, pos);
  if (src.empty() || mnt.empty()) return false;
  source = unescape(src);
  point = unescape(mnt);
  return true;
}

std::vector<std::pair<std::string, std::string>> mount_table(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(path);
  std::string line, source, point;
  while (std::getline(in, line))
    if (parse_mount_line(line, source, point)) out.emplace_back(source, point);
  return out;
}

}  // namespace quorlin::platform
