// Running the independent peers of the interop tests: each takes one command
// a line on standard input and answers one line of words per command.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixture.hpp"

namespace quorlin::tests::interop {

using Words = std::vector<std::string>;

inline std::string src_dir() { return QUORLIN_INTEROP_SRC; }
inline std::string work_dir() { return QUORLIN_INTEROP_DIR; }

// Runs `command` with the given lines as standard input.
inline std::vector<Words> run_peer(const std::string& command, const std::vector<std::string>& lines) {
  static int serial = 0;
  const std::string in = work_dir() + "/in." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  (void)run_command("mkdir -p '" + work_dir() + "'");
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
  }
  int status = 0;
  const std::string out = run_command(command + " < '" + in + "'", &status);
  std::remove(in.c_str());
  EXPECT_EQ(status, 0) << command;
  std::vector<Words> answers;
  std::istringstream is(out);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    Words w;
    for (std::string word; ls >> word;) w.push_back(word);
    answers.push_back(std::move(w));
  }
  EXPECT_EQ(answers.size(), lines.size()) << command << "\n" << out;
  answers.resize(lines.size());
  return answers;
}

// Debian's interpreter, which has python3-spake2 and python3-cryptography.
inline std::string debian_python() { return "/usr/bin/python3 '" + src_dir() + "/peer.py'"; }

// Fails the test unless Debian's python3-spake2 of the version in
// peers.lock is installed.
inline bool require_spake2() {
  int status = 0;
  const std::string out = run_command("echo spake2_version | " + debian_python() + " 2>&1", &status);
  if (out != "0.8\n") {
    ADD_FAILURE() << "python3-spake2 0.8 is needed (./run deps installs it); the peer says: " << out;
    return false;
  }
  return true;
}

// An interpreter whose cryptography package offers ML-KEM, or "".
inline std::string mlkem_python() {
  for (const char* py : {"python3", "/usr/bin/python3"}) {
    const std::string cmd = std::string(py) + " '" + src_dir() + "/peer.py'";
    int status = 0;
    const std::string out = run_command("echo has_mlkem | " + cmd + " 2>/dev/null", &status);
    if (status == 0 && out.rfind("yes", 0) == 0) return cmd;
  }
  return "";
}

// The node peer (@noble/post-quantum), installed on first use.
inline std::string node_peer() {
  const std::string dir = work_dir() + "/node";
  int status = 0;
  const std::string log =
      run_command("bash '" + src_dir() + "/setup_node.sh' '" + dir + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << "installing @noble/post-quantum failed (needs nodejs and the npm registry):\n"
                       << log;
  return "node '" + dir + "/mlkem_peer.mjs'";
}

}  // namespace quorlin::tests::interop
