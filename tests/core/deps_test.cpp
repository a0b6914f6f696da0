// Every tool a fixture script needs comes from a package that ./run deps
// installs, so a stock machine gets it from the one set-up command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/fixture.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string read_text(const stdfs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The package names of deps/*.txt (not deps/only/: those lists serve
// ./run fuzz and ./run bench alone).
std::set<std::string> deps_packages() {
  std::set<std::string> out;
  for (const auto& f : stdfs::directory_iterator(stdfs::path(QUORLIN_SOURCE_DIR) / "deps")) {
    if (f.path().extension() != ".txt") continue;
    std::istringstream lines(read_text(f.path()));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string word;
      if (words >> word && word[0] != '#') out.insert(word);
    }
  }
  return out;
}

TEST(Deps, EveryFixtureToolIsInstalledBySetUp) {
  const auto packages = deps_packages();
  // npm is added by ./run deps only where no npm is on PATH (a nodejs
  // that brings its own would conflict with Debian's).
  const std::set<std::string> special = {"npm"};
  size_t seen = 0;
  for (const auto& f : stdfs::directory_iterator(stdfs::path(QUORLIN_SOURCE_DIR) / "tests/fixtures")) {
    if (f.path().extension() != ".sh") continue;
    std::istringstream lines(read_text(f.path()));
    for (std::string line; std::getline(lines, line);) {
      // A line "need TOOL PACKAGE" names a tool and its package.
      std::istringstream words(line);
      std::string verb, tool, package;
      if (!(words >> verb >> tool >> package) || verb != "need") continue;
      ++seen;
      EXPECT_TRUE(packages.contains(package) || special.contains(package))
          << f.path().filename() << " needs " << tool << " from " << package << ", which deps/*.txt does not list";
      // Where set-up has run (as in every test run), the tool is there.
      EXPECT_EQ(quorlin::tests::run_command("command -v '" + tool + "' >/dev/null && echo yes"), "yes\n")
          << tool << " (package " << package << ") is not installed";
    }
  }
  EXPECT_GT(seen, 20u);
}

}  // namespace
