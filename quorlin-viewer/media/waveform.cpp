// Waveform peaks and the waveform threads.
#include "quorlin-viewer/media/waveform.hpp"

#include <atomic>
#include <cmath>
#include <list>
#include <memory>
#include <thread>

#include "quorlin-viewer/media/decode.hpp"
#include "quorlin-viewer/ui.hpp"

namespace quorlin_viewer::media {

namespace {

// The threads still to be joined, each with its own finished flag; a stop
// flag that makes their decoding give up at the next chunk.
struct Threads {
  std::mutex lock;
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> running;
  std::atomic<bool> stop{false};
  ~Threads() { end(); }
  void end() {
    stop = true;
    std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> all;
    {
      std::lock_guard g(lock);
      all.swap(running);
    }
    for (auto& [t, done] : all) {
      if (t.joinable()) t.join();
    }
  }
};

Threads& threads() {
  static Threads t;
  return t;
}

float largest(const float* b, const float* e) {
  float m = 0;
  for (const float* p = b; p != e; ++p) {
    if (!std::isnan(*p)) m = std::max(m, *p);
  }
  return m;
}

}  // namespace

std::vector<float> reduce_peaks(const std::vector<float>& points, size_t columns) {
  if (columns == 0 || points.size() <= columns) return points;
  size_t chunk = (points.size() + columns - 1) / columns;
  std::vector<float> out;
  for (size_t i = 0; i < points.size(); i += chunk) {
    out.push_back(largest(points.data() + i, points.data() + std::min(points.size(), i + chunk)));
  }
  return out;
}

std::vector<float> waveform(const std::string& path, std::string_view ext, size_t columns) {
  std::vector<float> points;
  uint64_t frame = 0;
  const std::atomic<bool>& stop = threads().stop;
  decode_path(path, ext, [&](std::span<const float> s, unsigned c, uint32_t) {
    if (stop) return false;
    if (c == 0 || s.empty()) return true;
    for (size_t i = 0; i < s.size(); i += c) {
      uint64_t column = frame / 1024;
      if (column >= points.size()) {
        if (points.size() >= MAX_WAVE_POINTS) return false;
        points.push_back(0);
      }
      float peak = 0;
      for (size_t k = i; k < std::min(s.size(), i + c); ++k) {
        if (!std::isnan(s[k])) peak = std::max(peak, std::fabs(s[k]));
      }
      points.back() = std::max(points.back(), std::min(peak, 1.0f));
      ++frame;
    }
    return true;
  });
  return reduce_peaks(points, columns);
}

bool start_waveform(std::string path, std::string ext, std::shared_ptr<WaveformCell> cell) {
  Threads& all = threads();
  std::lock_guard g(all.lock);
  if (all.stop) return false;
  // Finished threads are joined here, so the list stays as long as the
  // number of waveforms still being computed.
  for (auto it = all.running.begin(); it != all.running.end();) {
    if (*it->second) {
      it->first.join();
      it = all.running.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([path = std::move(path), ext = std::move(ext), cell = std::move(cell), done] {
      auto points = waveform(path, ext, 1000);
      {
        std::lock_guard c(cell->lock);
        cell->points = std::move(points);
      }
      ui::wake();
      *done = true;
    });
    all.running.emplace_back(std::move(t), std::move(done));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void end_waveform_threads() { threads().end(); }

}  // namespace quorlin_viewer::media
