// One host connection from the accepted socket to its end.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "quorlin/net/secure.hpp"
#include "quorlin/net/server.hpp"
#include "quorlin/timing.hpp"

namespace quorlin::net::server {

namespace {

constexpr std::chrono::milliseconds kWriteTimeout{120'000};

// Seals and writes one answer at a time on a thread of its own, so that the
// connection reads the next request and its drive data meanwhile. Answers
// go out in the order they were handed over.
class Sender {
 public:
  explicit Sender(secure::Channel& channel) : channel_(channel), thread_([this] { run(); }) {}
  ~Sender() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Waits until the answer handed over before has been sent; that send's
  // failure, if it failed.
  Result<void> wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return !job_; });
    auto r = std::move(last_);
    last_ = {};
    return r;
  }

  // Hands over the next answer; it must stay valid until wait() returns.
  Result<void> send(std::span<const uint8_t> answer) {
    if (auto r = wait(); !r) return r;
    {
      std::lock_guard lk(mu_);
      job_ = answer;
    }
    cv_.notify_all();
    return {};
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || job_; });
      if (!job_) return;
      auto answer = *job_;
      lk.unlock();
      auto r = channel_.send(answer);
      lk.lock();
      last_ = std::move(r);
      job_.reset();
      cv_.notify_all();
    }
  }

  secure::Channel& channel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::span<const uint8_t>> job_;
  Result<void> last_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Result<void> serve_connection(platform::Fd stream, std::span<const uint8_t> password,
                              std::shared_ptr<const AgentConfig> config) {
  if (auto r = platform::set_nodelay(stream.get()); !r) return r;
  if (auto r = platform::set_write_timeout(stream.get(), kWriteTimeout); !r) return r;
  // A host that left while waiting tried no password: its connection ends
  // without a handshake, and without counting as a failed one.
  if (!PENALTY.wait(stream.get())) return {};
  const uint32_t flags = config->root_dir ? 7u : 6u;
  auto channel = secure::server(std::move(stream), password, flags);
  if (!channel) {
    PENALTY.failed();
    return fail(channel.error());
  }
  // An idle host is dropped by the failing receive.
  if (auto r = platform::set_read_timeout(channel->fd(), timing::constants().idle); !r) return r;
  Conn conn(std::move(config));
  Sender sender(*channel);
  for (;;) {
    auto request = channel->recv_view();
    if (!request) {
      // The host closed the connection, also in the middle of a frame.
      (void)sender.wait();
      if (request.error().kind == ErrorKind::UnexpectedEof) return {};
      return fail(request.error());
    }
    // The answer's buffers stay untouched until the one after it is made,
    // and by then this send has finished (send waits for the one before).
    if (auto s = sender.send(conn.respond(*request)); !s) return fail(s.error());
  }
}

}  // namespace quorlin::net::server
