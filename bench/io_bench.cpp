// Block I/O throughput beside the plain read of the same data: FileIo reads
// of 1 MiB pieces against pread, small metadata-sized reads, and CRC-32C.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quorlin/checksum.hpp"
#include "quorlin/io.hpp"

namespace {

constexpr size_t kFileSize = 256u << 20;

const std::string& data_file() {
  static std::string path = [] {
    const char* dir = std::getenv("QUORLIN_BENCH_DIR");
    std::string p = std::string(dir ? dir : "/tmp") + "/quorlin-bench.bin";
    if (::access(p.c_str(), R_OK) != 0) {
      std::vector<uint8_t> buf(1 << 20);
      uint32_t x = 12345;
      FILE* f = std::fopen(p.c_str(), "wb");
      for (size_t done = 0; done < kFileSize; done += buf.size()) {
        for (auto& b : buf) b = uint8_t(x = x * 1103515245 + 12345);
        std::fwrite(buf.data(), 1, buf.size(), f);
      }
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

void BM_PlainPread(benchmark::State& st) {
  int fd = ::open(data_file().c_str(), O_RDONLY);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : st)
    for (size_t off = 0; off < kFileSize; off += buf.size())
      benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)));
  ::close(fd);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kFileSize));
}

void BM_FileIoSequential(benchmark::State& st) {
  auto f = quorlin::io::FileIo::open(data_file()).value();
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : st)
    for (size_t off = 0; off < kFileSize; off += buf.size()) benchmark::DoNotOptimize(f->read_at(off, buf));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(kFileSize));
}

void BM_FileIoSmallReads(benchmark::State& st) {
  auto f = quorlin::io::FileIo::open(data_file()).value();
  std::vector<uint8_t> buf(4096);
  uint64_t off = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(f->read_at(off, buf));
    off = (off + 7 * 4096 + 512) % (kFileSize - 4096);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 4096);
}

void BM_Crc32c(benchmark::State& st) {
  std::vector<uint8_t> buf(1 << 20, 0x5A);
  for (auto _ : st) benchmark::DoNotOptimize(quorlin::checksum::crc32c(buf));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(buf.size()));
}

BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileIoSequential)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileIoSmallReads);
BENCHMARK(BM_Crc32c);

}  // namespace

BENCHMARK_MAIN();
