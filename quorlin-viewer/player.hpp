// The media player of one preview: play, pause and stop, the clock that
// the picture and the time follow, volume and mute, and its row of
// controls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorlin-viewer/audio/player.hpp"
#include "quorlin-viewer/content.hpp"
#include "quorlin-viewer/video/engine.hpp"

namespace quorlin_viewer {

class MediaPlayer {
 public:
  enum class State : uint8_t { Stopped, Playing, Paused };
  using Clock = std::chrono::steady_clock;

  // Starts playing at once.
  MediaPlayer(std::string path, std::string ext);

  void play_pause();
  void stop();
  // Playback position in seconds.
  double position() const;
  // Jumps to `t` seconds (used while playing).
  void seek(double t);
  // The factor given to the audio output: 0 muted, else volume / 100.
  float audio_factor() const { return muted ? 0.0f : volume / 100.0f; }
  void store_factor();
  // The row of controls, given the seek bar's value.
  void ui(float shown);

  struct Picture {
    std::vector<Tile> tiles;
    uint32_t width = 0, height = 0;
  };

  std::unique_ptr<video::Video> video;
  std::string path, ext;
  std::optional<Picture> picture;
  std::optional<video::Frame> pending;
  std::optional<std::string> error;
  std::optional<Clock::time_point> started;
  std::unique_ptr<audio::Player> audio;
  double offset = 0;
  double duration = 0;
  float volume = 100;
  bool has_video = false;
  bool muted = false;
  State state = State::Stopped;

 private:
  void start();
  double audio_length() const;
  double audio_position() const;
};

// "H:MM:SS" of whole seconds (negative counts as 0).
std::string clock_text(double seconds);

}  // namespace quorlin_viewer
