// The waveform of a media file's audio: one peak per 1024 frames, reduced
// to at most a given number of columns, computed on a thread of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin_viewer::media {

// Shared between the preview (drawing it) and the waveform thread (filling
// it once); absent until the thread has finished.
struct WaveformCell {
  std::mutex lock;
  std::optional<std::vector<float>> points;
};

// At most this many points before reduction (decoding stops there).
constexpr size_t MAX_WAVE_POINTS = 0x400000;

// Peaks between 0 and 1 of the file's audio, at most `columns` of them.
std::vector<float> waveform(const std::string& path, std::string_view ext, size_t columns);

// Folds the per-1024-frame peaks of `points` into at most `columns`.
std::vector<float> reduce_peaks(const std::vector<float>& points, size_t columns);

// Starts the waveform thread: it fills `cell` and wakes the window. False
// when no thread could be started (the cell then stays absent).
bool start_waveform(std::string path, std::string ext, std::shared_ptr<WaveformCell> cell);

// Stops every waveform thread still decoding and waits for them; run
// before the program's state is torn down.
void end_waveform_threads();

}  // namespace quorlin_viewer::media
