// The media player's state machine, clock and controls.
#include "quorlin-viewer/player.hpp"

#include <cmath>

#include <fmt/format.h>

#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {

namespace {

double since(MediaPlayer::Clock::time_point t) {
  return std::chrono::duration<double>(MediaPlayer::Clock::now() - t).count();
}

}  // namespace

std::string clock_text(double s) {
  // NaN and negative values fail s > 0 and become 0. The cap comes before the cast because
  // converting a double too large for uint64_t is undefined. 3725.9 gives 1:02:05.
  uint64_t t = s > 0 ? (s >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(s)) : 0;
  return fmt::format("{}:{:02}:{:02}", t / 3600, t / 60 % 60, t % 60);
}

// state begins as Stopped, so play_pause goes straight to start().
MediaPlayer::MediaPlayer(std::string p, std::string e) : path(std::move(p)), ext(std::move(e)) { play_pause(); }

double MediaPlayer::audio_length() const {
  if (!audio) return 0;
  // total() counts the samples of all channels together: 882000 samples in stereo at 44100 Hz last
  // 10 seconds. The divisor is at least 1, so zero channels or a zero rate cannot divide by zero.
  return double(audio->total()) / double(std::max<uint64_t>(1, uint64_t{audio->channels()} * audio->rate()));
}

double MediaPlayer::audio_position() const {
  if (!audio) return 0;
  return double(audio->shared().position.load()) /
         double(std::max<uint64_t>(1, uint64_t{audio->channels()} * audio->rate()));
}

// While playing, the sound leads until it reaches its end, which keeps the picture in step with
// what is heard. With no sound, or after it has ended, the steady clock counts on from offset, so
// a longer video keeps moving. When paused, started is empty and offset alone is the answer.
double MediaPlayer::position() const {
  if (started && audio) {
    double l = audio_length(), p = audio_position();
    if (l > 0 && l > p) return p;
  }
  if (started) return offset + since(*started);
  return offset;
}

void MediaPlayer::store_factor() {
  if (audio) audio->shared().set_volume(audio_factor());
}

// Video and sound are opened independently, and a failure of the sound only sets error: the state
// still becomes Playing and the clock runs.
void MediaPlayer::start() {
  video = video::Video::start(path, ext);
  has_video = video != nullptr;
  if (auto collected = audio::load(path, ext)) {
    auto p = audio::Player::start(std::move(*collected));
    if (p) {
      audio = std::move(*p);
    } else {
      error = p.error();
    }
  } else {
    error = "Preview Error";
  }
  // A newly made audio player knows nothing of the volume and mute kept here, so they are passed
  // on before playback goes further.
  store_factor();
  double l = audio ? audio_length() : 0;
  double v = video ? video->duration() : 0;
  // The longer of the two counts: 10 seconds of sound under 12 of video give 12.
  duration = std::isnan(l) ? v : std::max(v, l);
  state = State::Playing;
  offset = 0;
  started = Clock::now();
}

void MediaPlayer::play_pause() {
  switch (state) {
    case State::Stopped: start(); break;
    case State::Playing: {
      // The position is read before started is reset, with the same choice between sound and clock
      // as in position().
      double l = audio_length(), p = audio_position();
      if (started && audio && l > 0 && p < l) {
        offset = p;
      } else if (started) {
        // offset holds the time up to the last start, resume or seek: an offset of 5 with 3
        // seconds run since gives 8.
        offset += since(*started);
      }
      state = State::Paused;
      started.reset();
      if (audio) audio->shared().playing = false;
      break;
    }
    case State::Paused:
      started = Clock::now();
      state = State::Playing;
      if (audio) audio->shared().playing = true;
      break;
  }
}

// Drops the decoders and the picture, so the next play opens the file again through start().
// Volume, mute and duration stay.
void MediaPlayer::stop() {
  video.reset();
  audio.reset();
  pending.reset();
  picture.reset();
  state = State::Stopped;
  offset = 0;
  started.reset();
}

void MediaPlayer::seek(double t) {
  if (video) video->seek(t);
  if (audio) {
    uint64_t ch = audio->channels();
    double f = double(audio->rate()) * std::max(t, 0.0);
    // The cast is capped for the same reason as in clock_text; the cap is then cut to the real
    // number of frames below.
    uint64_t frame = f >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(f);
    uint64_t frames = audio->total() / std::max<uint64_t>(ch, 1);
    // The position is a multiple of the channel count, so the channels cannot swap. In stereo at
    // 48000 Hz, 1.5 seconds is frame 72000 and position 144000.
    audio->shared().position = ch * std::min(frames, frame);
  }
  offset = t;
  started = Clock::now();
  // The waiting frame belongs to the time before the jump.
  pending.reset();
}

void MediaPlayer::ui(float shown) {
  auto button = [](const char* id, std::string_view icon_name, const std::string& tip, bool selected) {
    ImTextureID tex = ui::texture_of(icon(icon_name));
    ImGui::PushID(id);
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    // Without a texture for the icon the button falls back to its id as text, so the control stays
    // usable.
    bool clicked = tex ? ImGui::ImageButton(tex, ImVec2(16, 16)) : ImGui::Button(id);
    if (selected) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
    ImGui::PopID();
    return clicked;
  };
  bool playing = state == State::Playing;
  if (button("play", playing ? "media-pause.png" : "media-play.png",
             tr("CMediaPlayerWindow", playing ? "Pause" : "Play"), false)) {
    play_pause();
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(state == State::Stopped);
  if (button("stop", "media-stop.png", tr("CMediaPlayerWindow", "Stop"), false)) stop();
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(fmt::format("{} / {}", clock_text(shown), clock_text(duration)).c_str());
  // Volume and mute at the right end of the row.
  ImGuiStyle& style = ImGui::GetStyle();
  float mute_w = 16 + style.FramePadding.x * 2;
  float right = ImGui::GetContentRegionMax().x;
  // Reserves the 128-pixel slider, one gap and the mute button at the right edge. In a narrow
  // window the current cursor position wins, so the slider does not move back over the time.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - mute_w - style.ItemSpacing.x - 128));
  ImGui::SetNextItemWidth(128);
  int v = static_cast<int>(std::lround(volume));
  if (ImGui::SliderInt("##volume", &v, 0, 100)) {
    volume = static_cast<float>(v);
    store_factor();
  }
  ImGui::SameLine();
  if (button("mute", "media-mute.png", tr("CMediaPlayerWindow", "Mute"), muted)) {
    muted = !muted;
    store_factor();
  }
}

}  // namespace quorlin_viewer
