// Choosing the container reader from the first bytes, and the buffered
// file reader the demultiplexers share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quorlin-viewer/media/bytes.hpp"
#include "quorlin-viewer/video/source.hpp"

namespace quorlin_viewer::video {

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

void Reader::seek(uint64_t offset) {
  pos_ = offset;
  buf_.clear();
  at_ = 0;
}

uint64_t Reader::size() const {
  struct stat st{};
  return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Reader::fill() {
  buf_.resize(8192);
  ssize_t got;
  do {
    got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    buf_.clear();
    return false;
  }
  buf_.resize(static_cast<size_t>(got));
  at_ = 0;
  return true;
}

bool Reader::read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (at_ >= buf_.size()) {
      if (out.size() - done >= 8192) {  // large reads go straight to the file
        ssize_t got;
        do {
          got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(pos_));
        } while (got < 0 && errno == EINTR);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
        pos_ += static_cast<uint64_t>(got);
        continue;
      }
      if (!fill()) return false;
    }
    size_t n = std::min(out.size() - done, buf_.size() - at_);
    std::memcpy(out.data() + done, buf_.data() + at_, n);
    done += n;
    at_ += n;
    pos_ += n;
  }
  return true;
}

bool Reader::skip(uint64_t n) {
  if (n <= buf_.size() - at_) {
    at_ += n;
    pos_ += n;
    return true;
  }
  seek(pos_ + n);
  return true;
}

std::optional<uint8_t> Reader::byte() {
  uint8_t b;
  if (!read({&b, 1})) return std::nullopt;
  return b;
}

std::optional<std::vector<uint8_t>> read_head(int fd, size_t limit) {
  std::vector<uint8_t> head(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::pread(fd, head.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

std::optional<std::pair<size_t, size_t>> ts_layout(std::span<const uint8_t> h) {
  if (h.size() >= 377 && h[0] == 0x47 && h[188] == 0x47 && h[376] == 0x47) return std::pair<size_t, size_t>{188, 0};
  if (h.size() >= 389 && h[4] == 0x47 && h[196] == 0x47 && h[388] == 0x47) return std::pair<size_t, size_t>{192, 4};
  return std::nullopt;
}

std::optional<Source> open(const std::string& path, std::string_view ext) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto head = read_head(fd, HEAD_BYTES);
  if (!head) {
    ::close(fd);
    return std::nullopt;
  }
  const auto& h = *head;
  using media::at_is;
  if (h.size() >= 4) {
    if (h.size() >= 12 && at_is(h, 0, "RIFF") && at_is(h, 8, "AVI ")) return avi_open(fd, h);
    static constexpr uint8_t kAsf[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
    if (h.size() >= 16 && std::equal(kAsf, kAsf + 16, h.begin())) {
      ::close(fd);
      return asf_open(path);
    }
    bool mpeg = ts_layout(h) || (h[0] == 0 && h[1] == 0 && h[2] == 1 && (h[3] == 0xBA || h[3] == 0xB3));
    if (mpeg) {
      // mpeg_open takes the descriptor over, also when it fails.
      if (auto s = mpeg_open(fd, h, static_cast<uint64_t>(st.st_size), path)) return s;
      return sym_open(path, ext);
    }
  }
  ::close(fd);
  return sym_open(path, ext);
}

}  // namespace quorlin_viewer::video
