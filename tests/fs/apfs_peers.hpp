// The Sleuth Kit as an independent reader of APFS containers: pstat's
// volume superblocks, fls listings and icat contents.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixture.hpp"

namespace quorlin::tests::apfspeers {

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// The paths of a listing keyed by path.
template <class M>
std::set<std::string> paths_of(const M& by_path) {
  std::set<std::string> out;
  for (const auto& kv : by_path) out.insert(kv.first);
  return out;
}

// The volume superblock block of volume `n` as pstat reports it.
inline std::string apsb_block(const std::string& img, int n = 0) {
  std::istringstream in(run_command("pstat " + q(img)));
  int seen = 0;
  for (std::string l; std::getline(in, l);)
    if (auto p = l.find("APSB Block Number: "); p != std::string::npos && seen++ == n) return l.substr(p + 19);
  return {};
}

struct Theirs {
  uint64_t inode;
  char type;
};

// fls -r -p over one volume: path → (inode, type letter).
inline std::map<std::string, Theirs> fls_tree(const std::string& img, const std::string& apsb) {
  std::map<std::string, Theirs> out;
  int st = 0;
  std::istringstream in(run_command("fls -r -p -f apfs -B " + apsb + " " + q(img), &st));
  EXPECT_EQ(st, 0);
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    auto colon = line.find(':');
    if (tab == std::string::npos || colon == std::string::npos || line.find('*') < tab) continue;
    auto sp = line.rfind(' ', colon);
    out[line.substr(tab + 1)] = {std::stoull(line.substr(sp + 1, colon - sp - 1)), line[0]};
  }
  return out;
}

inline std::vector<uint8_t> icat(const std::string& img, const std::string& apsb, const std::string& what) {
  std::string s = run_command("icat -f apfs -B " + apsb + " " + q(img) + " " + what);
  return {s.begin(), s.end()};
}

}  // namespace quorlin::tests::apfspeers
