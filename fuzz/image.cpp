// Fuzz harness: the image dispatch and every image reader over an arbitrary
// file: open it, then read its start, a middle piece and its end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quorlin/image.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  char path[] = "/tmp/quorlin-fuzz-image-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 0;
  for (size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(fd);
  if (auto r = quorlin::image::open(path)) {
    const auto& dev = r->device;
    std::vector<uint8_t> buf(70000);
    const uint64_t n = dev->size();
    for (uint64_t at : {uint64_t(0), n / 2, n > buf.size() ? n - buf.size() : 0}) {
      const uint64_t len = std::min<uint64_t>(buf.size(), n - std::min(at, n));
      (void)dev->read_at(at, std::span(buf).first(len));
    }
  }
  ::unlink(path);
  return 0;
}
