// Helpers shared by the viewer's suites: scratch files and the program.
#pragma once

#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace viewer_tests {

// A fresh folder for one test, removed when it ends.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::filesystem::path& dir() const { return dir_; }
  std::string file(const std::string& name, std::string_view bytes) const;
  // A file of `size` bytes whose first bytes are `head` (the rest a hole).
  std::string sparse(const std::string& name, std::string_view head, uint64_t size) const;

 private:
  std::filesystem::path dir_;
};

std::string viewer_binary();

// A whole file's bytes (none when it cannot be read).
std::vector<uint8_t> slurp(const std::string& path);

// The mean difference of the colour samples of two RGBA pictures of one size.
double mean_colour_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// A listening Unix-domain socket; `read_one` accepts one connection and
// reads it to its end of stream.
class Listener {
 public:
  explicit Listener(const std::string& path);
  ~Listener();
  std::future<std::string> read_one();
  void close_now();

 private:
  int fd_ = -1;
};

// Bytes that load shows as a hex dump: a PNG signature (zeros, not UTF-8)
// followed by 0xFF filler.
std::string binary_bytes(size_t n);

// Runs a command with the shell, capturing standard output and error.
struct Outcome {
  int status = -1;
  std::string out, err;
};
Outcome run(const std::string& cmd);
std::string quote(const std::string& s);

}  // namespace viewer_tests
