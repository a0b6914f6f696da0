// Audio output: up to ten minutes of decoded audio, converted to the
// default device's format and pulled by the device's render callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_viewer::audio {

struct Collected {
  std::vector<float> samples;
  unsigned channels = 0;
  uint32_t rate = 0;
};

// The most samples collected (512 MiB of floats: ten minutes of 48 kHz
// audio in four channels).
constexpr uint64_t MAX_SAMPLES = 128ull << 20;

// The audio of the file in the format of its first chunk, at most about
// ten minutes of it; none when nothing was decoded.
std::optional<Collected> load(const std::string& path, std::string_view ext);

// What the window thread and the render callback share.
struct Shared {
  std::atomic<uint64_t> position{0};  // next sample to play (samples, not frames)
  std::atomic<bool> playing{true};
  std::atomic<uint32_t> volume_bits;  // a float's bits
  Shared();
  float volume() const;
  void set_volume(float v);
};

// Fills `out` from `samples` at the shared position, scaled by the volume;
// silence while paused or past the end. A seek stored meanwhile by the
// window thread wins over the position this call advanced to.
void render(std::span<const float> samples, Shared& shared, std::span<float> out);

class Player {
 public:
  // Opens the default output device and starts it, or the error text.
  static std::expected<std::unique_ptr<Player>, std::string> start(Collected audio);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  Shared& shared() { return *shared_; }
  uint64_t total() const { return total_; }
  unsigned channels() const { return channels_; }
  uint32_t rate() const { return rate_; }

  struct Callback;

 private:
  Player() = default;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Callback> cb_;
  uint32_t device_ = 0;
  uint64_t total_ = 0;
  unsigned channels_ = 0;
  uint32_t rate_ = 0;
};

}  // namespace quorlin_viewer::audio
