// Opening a video for playback: the container's reader (our own for AVI
// and MPEG streams, the container library for ASF and everything else),
// the codec with its configuration bytes, and the packets it hands out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_viewer::video {

enum class Codec : uint8_t { H264, Hevc, Mpeg12, Mpeg4, MsMpeg4, Mjpeg, Vp8, Vp9, Wmv, Planar };

// One compressed access unit.
struct Pkt {
  std::optional<double> pts;  // seconds from the start of the file
  std::vector<uint8_t> data;
};

class Demux {
 public:
  virtual ~Demux() = default;
  // The next packet; none at the end of the stream or after a read error.
  virtual std::optional<Pkt> next() = 0;
  // Continues from `seconds`; false when it cannot (the file is reopened).
  virtual bool seek(double seconds) = 0;
};

struct Source {
  std::vector<uint8_t> config;
  std::unique_ptr<Demux> demux;
  uint32_t width = 0, height = 0;
  double fps = 25.0;
  double duration = 0.0;
  Codec codec = Codec::H264;
  uint8_t version = 0;
};

// The head of the file that the container choice looks at.
constexpr size_t HEAD_BYTES = 4 * 1024 * 1024;

std::optional<Source> open(const std::string& path, std::string_view ext);

// A buffered reader (8 KiB) over an open file, owned; reads fail at the end.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Reader(Reader&& o) noexcept : fd_(o.fd_), pos_(o.pos_), buf_(std::move(o.buf_)), at_(o.at_) { o.fd_ = -1; }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();
  // Moves to `offset` and drops the buffer.
  void seek(uint64_t offset);
  uint64_t pos() const { return pos_; }
  // Fills `out` whole, or fails (end of file or error).
  bool read(std::span<uint8_t> out);
  bool skip(uint64_t n);
  std::optional<uint8_t> byte();
  uint64_t size() const;

 private:
  bool fill();
  int fd_;
  uint64_t pos_ = 0;
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
};

// Reads the first `limit` bytes of an open file (fewer when it is shorter).
std::optional<std::vector<uint8_t>> read_head(int fd, size_t limit);

// AVI: the first video stream of the movi list.
std::optional<Source> avi_open(int fd, std::span<const uint8_t> head);

// MPEG program, transport and elementary streams (none when the head does
// not hold a supported video stream).
std::optional<Source> mpeg_open(int fd, std::span<const uint8_t> head, uint64_t size, const std::string& path);

// ASF through the container library, decoding the video itself.
std::optional<Source> asf_open(const std::string& path);

// Every other container through the container library.
std::optional<Source> sym_open(const std::string& path, std::string_view ext);

// Parameter sets of an avcC or hvcC record in Annex B form.
std::optional<std::vector<uint8_t>> avcc_params(std::span<const uint8_t> rec);
std::optional<std::vector<uint8_t>> hvcc_params(std::span<const uint8_t> rec);

// The transport stream's programme streams: (stream type, PID), at most 64.
std::vector<std::pair<uint8_t, uint16_t>> ts_streams(std::span<const uint8_t> head, size_t packet, size_t sync);

// Transport packet layout of a head: (packet size, sync offset), or none.
std::optional<std::pair<size_t, size_t>> ts_layout(std::span<const uint8_t> head);

}  // namespace quorlin_viewer::video
