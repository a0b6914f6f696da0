// MPEG program, transport and video elementary streams.
#pragma once

#include "quorlin-viewer/video/source.hpp"

namespace quorlin_viewer::video {

class Mpeg : public Demux {
 public:
  enum Mode : uint8_t { Program = 0, Transport = 1, Elementary = 2 };
  Mpeg(Reader reader, Mode mode, uint64_t size, double duration);
  // Transport streams: the packet layout and the PID to follow.
  void follow_pid(size_t packet, size_t sync, uint16_t pid);
  // Program streams: the stream ids to take.
  void take_ids(uint8_t lo, uint8_t hi);
  std::optional<Pkt> next() override;
  bool seek(double seconds) override;

 private:
  std::optional<Pkt> program();
  std::optional<Pkt> transport();
  std::optional<Pkt> from_pes(std::span<const uint8_t> pes);
  Reader reader_;
  Mode mode_;
  uint64_t size_;
  double duration_;
  size_t packet_ = 188, sync_ = 0;
  uint16_t pid_ = 0;
  uint8_t lo_ = 0xE0, hi_ = 0xEF;
  std::vector<uint8_t> pes_;
  std::optional<uint64_t> first_;
};

}  // namespace quorlin_viewer::video
