// Video playback: one thread demultiplexes and decodes, and hands RGBA
// frames with their times to the window thread over a channel of three;
// seeks travel the other way, with a generation count that tells frames
// of an earlier seek apart.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorlin-viewer/video/channel.hpp"
#include "quorlin-viewer/video/dec.hpp"

namespace quorlin_viewer::video {

struct Frame {
  std::vector<uint8_t> rgba;
  uint64_t width = 0, height = 0;
  double time = 0;
  uint64_t generation = 0;
};

class Video {
 public:
  // None when the file cannot be opened or its codec cannot be decoded.
  static std::unique_ptr<Video> start(const std::string& path, const std::string& ext);
  // Ends the video thread (both channels close) and waits for it.
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  void seek(double seconds);
  std::optional<Frame> try_frame() { return frames_->try_recv(); }
  uint64_t generation() const { return generation_->load(); }
  bool finished() const { return finished_->load(); }
  double duration() const { return duration_; }

  struct Shared {
    std::shared_ptr<Channel<Frame>> frames;
    std::shared_ptr<Channel<double>> seeks;
    std::shared_ptr<std::atomic<uint64_t>> generation;
    std::shared_ptr<std::atomic<bool>> finished;
  };

 private:
  Video() = default;
  std::shared_ptr<Channel<Frame>> frames_;
  std::shared_ptr<Channel<double>> seeks_;
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::shared_ptr<std::atomic<bool>> finished_;
  double duration_ = 0;
  std::thread thread_;
};

// Hands the pictures over with their times (see the engine), dropping
// those before a seek's target; false when the receiver is gone.
struct PlayState {
  std::optional<double> clock;
  bool seeking = false;
  double target = 0;
  uint64_t generation = 0;
};
bool send(double fps, PlayState& st, Channel<Frame>& out, std::vector<Pic>& pics);

// The video thread's body.
void run(Source src, std::string path, std::string ext, Video::Shared shared);

}  // namespace quorlin_viewer::video
