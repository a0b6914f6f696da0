// quorlin-carve-pass: the carving pass alone over an image, for the carving
// benchmark: the image is read in 1 MiB chunks (with the 8 KiB overlap the
// scan gives the carver) and each chunk is handed to the carving scanner;
// only the scanner's time is counted. As in a scan, the starts in each
// chunk are found first (on the threads that read, in a scan) and the
// pass takes them.
//
//   quorlin-carve-pass IMAGE [--search]
//
// With --search the pass searches every position itself, as it does
// without the starts.
//
// It prints one line: bytes, seconds in the carver, its MB/s, the number
// of files found and the seconds spent finding the starts.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "quorlin/scan.hpp"
#include "quorlin/carve/ftscan.hpp"

int main(int argc, char** argv) {
  const bool search = argc == 3 && std::string_view(argv[2]) == "--search";
  if (argc != 2 && !search) {
    std::fprintf(stderr, "usage: quorlin-carve-pass IMAGE [--search]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  constexpr uint64_t kChunk = 1 << 20, kOverlap = 8192;
  quorlin::scan::ScanOptions options;
  options.carve = true;
  quorlin::scan::ftscan::FtScan carver(options);
  std::vector<uint8_t> buf(kChunk + kOverlap);
  uint64_t pos = 0, found = 0, have = 0;
  std::chrono::duration<double> spent{0}, finding{0};
  auto fill = [&](uint64_t from) {
    in.read(reinterpret_cast<char*>(buf.data() + from), static_cast<std::streamsize>(buf.size() - from));
    return from + static_cast<uint64_t>(in.gcount());
  };
  have = fill(0);
  while (have > 0) {
    const uint64_t own = std::min(have, kChunk);
    const auto chunk = std::span(buf).first(have);
    const auto t_find = std::chrono::steady_clock::now();
    const auto starts = search ? quorlin::scan::ftscan::Starts{} : carver.starts(chunk, own);
    const auto t0 = std::chrono::steady_clock::now();
    finding += t0 - t_find;
    found += carver.scan(pos, chunk, own, search ? nullptr : &starts).size();
    spent += std::chrono::steady_clock::now() - t0;
    pos += own;
    // The overlap becomes the start of the next chunk.
    std::copy(buf.begin() + static_cast<ptrdiff_t>(own), buf.begin() + static_cast<ptrdiff_t>(have), buf.begin());
    have = fill(have - own);
  }
  const auto t0 = std::chrono::steady_clock::now();
  found += carver.finish().size();
  spent += std::chrono::steady_clock::now() - t0;
  std::printf("%llu bytes, %.3f s in the carver, %.0f MB/s, %llu files, %.3f s finding starts\n",
              static_cast<unsigned long long>(pos), spent.count(), static_cast<double>(pos) / spent.count() / 1e6,
              static_cast<unsigned long long>(found), finding.count());
  return 0;
}
