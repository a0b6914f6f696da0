// The reader thread of the pass, the lost-drive test and the cancelling
// device of the steps after it.
#include <fmt/format.h>

#include <barrier>
#include <chrono>
#include <numeric>
#include <utility>

#include "quorlin/scan/internal.hpp"

namespace quorlin::scan {

namespace {
constexpr size_t kCapacity = 2;
constexpr uint64_t kOverlap = 8192;
constexpr uint32_t kLostAfter = 64;
}  // namespace

uint64_t filetime_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return 0;
  return static_cast<uint64_t>(secs.count()) * 10'000'000ull + 116'444'736'000'000'000ull;
}

ReadAhead::ReadAhead(io::Device device, CancelFlag cancel, uint64_t start, uint64_t end, uint64_t chunk,
                     PassThreads threads)
    : device_(std::move(device)), cancel_(std::move(cancel)), start_(start), end_(end), chunk_(chunk),
      mark_all_(threads.mark_all), shares_(threads.helpers + 1) {
  for (unsigned i = 0; i < threads.helpers; ++i) helpers_.push_back(std::make_unique<SideThread>());
  thread_ = std::thread([this] { run(); });
}

ReadAhead::~ReadAhead() { stop(); }

// Reads the chunk's n bytes into its buffer and marks its len bytes, in
// one share per thread. The shares are cut on the device's sector grid, so
// that each share's unreadable sectors, joined in order, are those of one
// tolerant read of the whole buffer; and on the 512-byte grid, as the marks
// are. The marks of a share look at the bytes after it too, so no thread
// marks before every thread has read.
void ReadAhead::read(uint64_t pos, uint64_t len, Chunk& c) {
  const io::ReadPolicy policy{{}, 1};
  const uint64_t n = c.buf.size(), count = shares_.size();
  const uint64_t unit = std::lcm<uint64_t>(device_->sector_size() ? device_->sector_size() : 512, 512);
  auto bound = [&](uint64_t k, uint64_t limit) { return std::min(limit, (n / unit * k / count) * unit); };
  std::barrier all_read(static_cast<std::ptrdiff_t>(count));
  auto share = [&](uint64_t k) {
    Chunk& s = shares_[k];
    s.bad.clear();
    s.marks.clear();
    const uint64_t from = bound(k, n), to = k + 1 == count ? n : bound(k + 1, n);
    std::span<uint8_t> mine(c.buf.data() + from, to - from);
    std::exception_ptr error;
    try {
      s.bad = policy.read_tolerant(*device_, pos + from, mine);
    } catch (...) {
      error = std::current_exception();
    }
    all_read.arrive_and_wait();
    if (error) std::rethrow_exception(error);
    const uint64_t mark_to = k + 1 == count ? len : std::min(bound(k + 1, n), len);
    const uint64_t mark_from = std::min(from, mark_to);
    s.nonzero = any_nonzero(std::span<const uint8_t>(c.buf).subspan(mark_from, mark_to - mark_from));
    if (!mark_all_) hunt_marks(c.buf, mark_from, mark_to, s.marks);
    else
      for (uint64_t o = mark_from; o < mark_to; o += 512) s.marks.push_back(static_cast<uint32_t>(o));
  };
  for (size_t k = 0; k < helpers_.size(); ++k) helpers_[k]->start([&share, k] { share(k); });
  std::exception_ptr error;
  try {
    share(count - 1);
  } catch (...) {
    error = std::current_exception();
  }
  // The helpers write into the buffer: all are waited for before it goes on.
  for (auto& h : helpers_) {
    try {
      h->wait();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  c.bad.clear();
  c.marks.clear();
  c.nonzero = false;
  for (const Chunk& s : shares_) {
    c.bad.insert(c.bad.end(), s.bad.begin(), s.bad.end());
    c.marks.insert(c.marks.end(), s.marks.begin(), s.marks.end());
    c.nonzero = c.nonzero || s.nonzero;
  }
}

void ReadAhead::run() {
  const uint64_t size = device_->size();
  for (uint64_t pos = start_; pos < end_;) {
    if (cancel_->load()) break;
    uint64_t len = std::min(end_ - pos, chunk_);
    uint64_t n = std::min(len + kOverlap, size - pos);
    ChunkBuffer buf;
    {
      std::lock_guard lk(mu_);
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // read_tolerant fills every byte (read data or zeros), so a recycled
    // buffer needs no clearing.
    buf.resize(static_cast<size_t>(n));
    Chunk c;
    c.buf = std::move(buf);
    read(pos, len, c);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.size() < kCapacity || receiver_gone_; });
    if (receiver_gone_) break;
    queue_.push_back(std::move(c));
    cv_.notify_all();
    pos += len;
  }
  std::lock_guard lk(mu_);
  sender_done_ = true;
  cv_.notify_all();
}

std::optional<Chunk> ReadAhead::next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || sender_done_; });
  if (queue_.empty()) return std::nullopt;
  Chunk c = std::move(queue_.front());
  queue_.pop_front();
  cv_.notify_all();
  return c;
}

void ReadAhead::recycle(ChunkBuffer buf) {
  std::lock_guard lk(mu_);
  if (spare_.size() < kCapacity + 1) spare_.push_back(std::move(buf));
}

void ReadAhead::stop() {
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    queue_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> drive_lost(const io::BlockIo& device, const Error& error) {
  std::vector<uint8_t> probe(std::max<uint32_t>(device.sector_size(), 512), 0);
  if (device.read_at(0, probe)) return std::nullopt;
  return fmt::format("{} stopped responding ({}); the scan was stopped", device.name(), error.message);
}

Result<void> CancelIo::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
  if (cancel_->load()) return fail(ErrorKind::Interrupted, "scan stopped");
  auto r = inner_->read_at(offset, buffer);
  if (r) {
    failures_.store(0);
    return r;
  }
  if (failures_.fetch_add(1) == kLostAfter - 1) {
    if (auto text = drive_lost(*inner_, r.error())) {
      {
        std::lock_guard lk(mu_);
        lost_ = std::move(text);
      }
      cancel_->store(true);
    }
  }
  return r;
}

Result<void> CancelIo::write_at(uint64_t, std::span<const uint8_t>) {
  return fail(ErrorKind::PermissionDenied, "object is read-only");
}

Result<std::vector<uint8_t>> CancelIo::read_vec(uint64_t offset, uint64_t length) const {
  if (length > inner_->size()) return fail(ErrorKind::UnexpectedEof, "read past end of device");
  std::vector<uint8_t> out(static_cast<size_t>(length), 0);
  auto r = read_at(offset, out);
  if (!r) return fail(r.error());
  return out;
}

Result<std::vector<uint8_t>> CancelIo::read_sector(uint64_t number) const {
  uint64_t s = inner_->sector_size();
  return read_vec(number * s, s);
}

std::optional<std::string> CancelIo::take_lost() {
  std::lock_guard lk(mu_);
  auto out = std::move(lost_);
  lost_.reset();
  return out;
}

SideThread::SideThread() : thread_([this] { run(); }) {}

SideThread::~SideThread() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SideThread::start(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    job_ = std::move(job);
    error_ = nullptr;
    busy_ = true;
  }
  cv_.notify_all();
}

void SideThread::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !busy_; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void SideThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || (busy_ && job_); });
    if (quit_ && !busy_) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    error_ = error;
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace quorlin::scan
