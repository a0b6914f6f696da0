// A channel between two threads: bounded or not, closed by either end.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quorlin_viewer::video {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  // Blocks while full; false once the channel is closed.
  bool send(T v) {
    std::unique_lock g(lock_);
    space_.wait(g, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    ready_.notify_one();
    return true;
  }
  // Without waiting; none when empty (or closed and empty).
  std::optional<T> try_recv() {
    std::lock_guard g(lock_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return v;
  }
  // Waits for a value; none once closed and empty.
  std::optional<T> recv() {
    std::unique_lock g(lock_);
    ready_.wait(g, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return v;
  }
  void close() {
    std::lock_guard g(lock_);
    closed_ = true;
    space_.notify_all();
    ready_.notify_all();
  }
  bool closed() const {
    std::lock_guard g(lock_);
    return closed_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable space_, ready_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

}  // namespace quorlin_viewer::video
