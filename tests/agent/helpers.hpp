// Small helpers shared by the agent tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorlin/net/agent.hpp"

namespace agent_tests {

// A fresh directory, removed with everything in it on release.
struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "quorlin-agent-test-XXXXXX").string();
    char* p = ::mkdtemp(t.data());
    EXPECT_NE(p, nullptr);
    path = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_whole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A decoded answer: ok or the failure's code and text, and the rest.
struct Answer {
  bool ok = false;
  uint8_t code = 0;
  std::string text;
  std::vector<uint8_t> fields;
};

inline Answer decode(const std::vector<uint8_t>& a) {
  Answer out;
  if (a.empty()) return out;
  if (a[0] == 0) {
    out.ok = true;
    out.fields.assign(a.begin() + 1, a.end());
    return out;
  }
  quorlin::net::agent::R r(std::span<const uint8_t>(a).subspan(1));
  out.code = r.u8().value_or(255);
  out.text = r.str().value_or("<bad>");
  return out;
}

}  // namespace agent_tests
