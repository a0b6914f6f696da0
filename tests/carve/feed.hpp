// Feeding a format parser as the carving pass does, for the parsers' tests:
// buffers that overlap by 8 KiB, each examined every 512 bytes from the
// file's start, until the parser stops asking for more.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "quorlin/scan/ftparse/parsers.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::scan::ftscan::testing {

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A file of fixture NAME; fails the test when it is missing.
inline std::vector<uint8_t> fixture_file(const std::string& name, const std::string& file) {
  auto bytes = slurp(quorlin::tests::fixture(name, file));
  if (bytes.empty()) ADD_FAILURE() << "fixture file " << name << "/" << file << " is missing";
  return bytes;
}

struct Fed {
  uint8_t answer = P_MORE;  // the last answer; P_MORE when the data ran out
  uint64_t size = 0;        // the found file's size as the scanner takes it
  St st;
  uint64_t calls = 0;
};

// `first`: the file offset where the first buffer ends; later buffers are
// `chunk` bytes long.
inline Fed feed(FtParser& p, uint32_t code, std::span<const uint8_t> data, uint64_t chunk,
                uint64_t first) {
  Match m;
  m.kind = 0;
  m.type_code = code;
  p.init(m);
  Fed out;
  uint64_t begin = 0, end = std::min<uint64_t>(first ? first : chunk, data.size());
  uint64_t x = 0;
  while (begin < data.size()) {
    uint64_t len_end = std::min<uint64_t>(end + 8192, data.size());
    for (; x < end; x += 512) {
      ++out.calls;
      uint8_t a = p.parse(x, data.subspan(x, len_end - x));
      if (a == P_MORE) continue;
      out.answer = a;
      out.st = p.st();
      uint64_t e = out.st.expected_end;
      if (a == P_BAD || a == P_STOP) e = std::min(e, std::max({x, out.st.next, out.st.min_end}));
      out.size = e;
      return out;
    }
    begin = end;
    end = std::min<uint64_t>(end + chunk, data.size());
  }
  p.forcibly_close(data.size());
  out.st = p.st();
  out.size = std::min<uint64_t>(out.st.expected_end, data.size());
  return out;
}

inline Fed feed(NewParser make, uint32_t code, std::span<const uint8_t> data, uint64_t chunk = 65536,
                uint64_t first = 0) {
  auto p = make();
  return feed(*p, code, data, chunk, first);
}

// The file followed by `tail`.
inline std::vector<uint8_t> then(std::vector<uint8_t> file, std::span<const uint8_t> tail) {
  file.insert(file.end(), tail.begin(), tail.end());
  return file;
}

// The buffer layouts every file is fed in: whole 64 KiB and 1 MiB buffers,
// and small ones that split segments at odd places.
struct Layout {
  uint64_t chunk, first;
};
inline constexpr Layout LAYOUTS[] = {{65536, 0}, {1 << 20, 0}, {4096, 1000}, {1536, 777}, {65536, 513}};

}  // namespace quorlin::scan::ftscan::testing
