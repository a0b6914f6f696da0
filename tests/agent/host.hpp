// A host for the agent tests: connects, runs the host's side of the
// handshake (tests/interop/host.hpp) and sends requests.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"
#include "quorlin/net/agent.hpp"
#include "quorlin/net/secure.hpp"
#include "tests/interop/host.hpp"

namespace agent_tests {

namespace secure = quorlin::net::secure;

struct HostResult {
  std::optional<secure::Channel> channel;
  uint32_t agent_flags = 0;
  bool agent_confirmed = false;  // the agent's confirmation matched ours
  quorlin::Error error;
};

inline std::span<const uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Connects and runs the three-message handshake with `password`. When the
// agent's confirmation does not match (a wrong password), the host closes
// the connection as a real host does.
inline HostResult connect_host(const std::string& host, uint16_t port, std::string_view password) {
  HostResult out;
  auto fd = quorlin::platform::tcp_connect(host, port);
  if (!fd) {
    out.error = fd.error();
    return out;
  }
  (void)quorlin::platform::set_read_timeout(fd->get(), std::chrono::milliseconds(60'000));
  // Requests are small frames sent while answers are still on their way:
  // without this, each waits for the acknowledgement of the one before.
  (void)quorlin::platform::set_nodelay(fd->get());
  quorlin::tests::HostOptions opt;
  opt.agent_flags = &out.agent_flags;
  auto ch = quorlin::tests::host_handshake(secure::Socket(fd->release()), text_bytes(password), opt);
  if (!ch) {
    out.error = ch.error();
    return out;
  }
  out.agent_confirmed = true;
  out.channel.emplace(std::move(*ch));
  return out;
}

// Sends one request and returns the raw answer (empty when the exchange
// failed).
inline std::vector<uint8_t> ask(secure::Channel& ch, const std::vector<uint8_t>& request) {
  if (!ch.send(request)) return {};
  auto a = ch.recv();
  return a ? *a : std::vector<uint8_t>{};
}

// Opens received frames on threads of its own, so that decrypting (the
// costliest step on this side) runs on more than one core while the caller
// reads the next frames off the stream. Frames are handed in and taken back
// in the same order.
class FrameOpener {
 public:
  static constexpr size_t kThreads = 2;

  explicit FrameOpener(const secure::Channel& ch) : ch_(ch) {
    for (size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~FrameOpener() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // A frame read into one of the opener's buffers; the buffer stays in use
  // until the frame is taken back.
  quorlin::bytes::Scratch& buffer(uint64_t order) { return buffers_[order % kSlots]; }
  // At most kSlots frames may be handed in and not yet taken back.
  static constexpr size_t kSlots = kThreads + 1;

  void hand(const secure::Channel::Sealed& frame) {
    {
      std::lock_guard lk(mu_);
      jobs_.push_back({handed_, frame});
      done_[handed_ % kSlots].reset();
      ++handed_;
    }
    // One frame wants one opener; waking every thread for it would have
    // all but one go back to sleep.
    jobs_cv_.notify_one();
  }
  size_t outstanding() const { return handed_ - taken_; }

  // The oldest frame handed in and not yet taken, once it is open.
  quorlin::Result<std::span<const uint8_t>> take() {
    std::unique_lock lk(mu_);
    done_cv_.wait(lk, [this] { return done_[taken_ % kSlots].has_value(); });
    auto r = std::move(*done_[taken_ % kSlots]);
    done_[taken_ % kSlots].reset();
    ++taken_;
    return r;
  }

 private:
  struct Job {
    uint64_t order;
    secure::Channel::Sealed frame;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      jobs_cv_.wait(lk, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = jobs_.front();
      jobs_.pop_front();
      lk.unlock();
      auto r = ch_.open(job.frame);
      lk.lock();
      const bool oldest = job.order == taken_;
      done_[job.order % kSlots] = std::move(r);
      // Only the oldest frame lets the taker go on.
      if (oldest) done_cv_.notify_one();
    }
  }

  const secure::Channel& ch_;
  std::mutex mu_;
  std::condition_variable jobs_cv_;  // openers wait here for frames
  std::condition_variable done_cv_;  // take() waits here for the oldest
  std::deque<Job> jobs_;
  quorlin::bytes::Scratch buffers_[kSlots];
  std::optional<quorlin::Result<std::span<const uint8_t>>> done_[kSlots];
  uint64_t handed_ = 0, taken_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Reads `length` bytes of drive `index` from `offset` in requests of at most
// `request` bytes, with `depth` requests in flight so that the agent reads
// and encrypts the next blocks while this side decrypts the last ones (on
// FrameOpener's threads). The next request goes out as soon as an answer is
// off the stream, before it is decrypted, so that `depth` requests stay
// with the agent all along. Each answer's data goes to `sink` in order. The
// error of the first request that fails, or of the channel.
inline quorlin::Result<void> read_drive(secure::Channel& ch, uint32_t index, uint64_t offset, uint64_t length,
                                       uint32_t request, unsigned depth,
                                       const std::function<void(std::span<const uint8_t>)>& sink) {
  using quorlin::ErrorKind;
  uint64_t next = offset;
  const uint64_t end = offset + length;
  std::deque<uint32_t> pending;  // requests sent, answers not yet taken
  size_t unread = 0;             // of those, answers not yet read off the stream
  auto send_next = [&]() -> quorlin::Result<void> {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(request, end - next));
    quorlin::net::agent::W w;
    w.u8(3).u8(0).u32(index).u64(next).u32(n);
    next += n;
    pending.push_back(n);
    ++unread;
    return ch.send(w.data());
  };
  const unsigned in_flight = std::max(depth, 1u);
  while (next < end && unread < in_flight)
    if (auto s = send_next(); !s) return s;
  FrameOpener opener(ch);
  uint64_t read = 0;
  while (!pending.empty()) {
    // Keep every opener thread busy while answers are on their way, and
    // the agent busy with the next requests.
    while (unread > 0 && opener.outstanding() < FrameOpener::kSlots) {
      auto f = ch.read_frame(opener.buffer(read++));
      if (!f) return quorlin::fail(f.error());
      --unread;
      opener.hand(*f);
      while (next < end && unread < in_flight)
        if (auto s = send_next(); !s) return s;
    }
    auto a = opener.take();
    if (!a) return quorlin::fail(a.error());
    const uint32_t want = pending.front();
    pending.pop_front();
    if (a->empty() || (*a)[0] != 0 || a->size() != 1 + size_t{want})
      return quorlin::fail(ErrorKind::InvalidData, "the agent refused a read");
    sink(a->subspan(1));
  }
  return {};
}

}  // namespace agent_tests
