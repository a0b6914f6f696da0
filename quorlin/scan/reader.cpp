// The reader thread of the pass, the lost-drive test and the cancelling
// device of the steps after it.
#include <fmt/format.h>

#include <chrono>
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

void mark_chunk(Chunk& c, uint64_t len, bool mark_all, const ftscan::FtScan* carver) {
  auto bytes = std::span<const uint8_t>(c.buf).first(static_cast<size_t>(len));
  c.nonzero = any_nonzero(bytes);
  c.marks.clear();
  if (carver) c.starts = carver->starts(c.buf, len);
  if (!c.nonzero) return;  // a chunk of zeros is not hunted
  if (!mark_all) return hunt_marks(c.buf, 0, len, c.marks);
  for (uint64_t o = 0; o < len; o += 512) c.marks.push_back(static_cast<uint32_t>(o));
}

ReadAhead::ReadAhead(io::Device device, CancelFlag cancel, uint64_t start, uint64_t end, uint64_t chunk,
                     PassThreads threads, const ftscan::FtScan* carver)
    : device_(std::move(device)), cancel_(std::move(cancel)), start_(start), end_(end), chunk_(chunk),
      mark_all_(threads.mark_all), carver_(carver), window_(threads.helpers + 1 + kCapacity), next_pos_(start),
      running_(threads.helpers + 1) {
  for (unsigned i = 0; i <= threads.helpers; ++i) threads_.emplace_back([this] { run(); });
}

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::run() {
  const io::ReadPolicy policy{{}, 1};
  const uint64_t size = device_->size();
  for (;;) {
    uint64_t number = 0, pos = 0, len = 0;
    Chunk c;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return claimed_ - taken_ < window_ || receiver_gone_; });
      if (receiver_gone_ || next_pos_ >= end_ || cancel_->load()) break;
      number = claimed_++;
      pos = next_pos_;
      len = std::min(end_ - pos, chunk_);
      next_pos_ += len;
      if (!spare_.empty()) {
        c.buf = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // read_tolerant fills every byte (read data or zeros), so a recycled
    // buffer needs no clearing.
    c.buf.resize(static_cast<size_t>(std::min(len + kOverlap, size - pos)));
    c.bad = policy.read_tolerant(*device_, pos, c.buf);
    mark_chunk(c, len, mark_all_, carver_);
    std::lock_guard lk(mu_);
    if (receiver_gone_) break;
    ready_.emplace(number, std::move(c));
    cv_.notify_all();
  }
  std::lock_guard lk(mu_);
  --running_;
  cv_.notify_all();
}

std::optional<Chunk> ReadAhead::next() {
  std::unique_lock lk(mu_);
  // A chunk that no thread will read (the threads saw the cancel flag
  // before claiming it) ends the chunks, as the ones after it were never
  // claimed either.
  cv_.wait(lk, [&] { return ready_.count(taken_) || running_ == 0; });
  auto it = ready_.find(taken_);
  if (it == ready_.end()) return std::nullopt;
  Chunk c = std::move(it->second);
  ready_.erase(it);
  ++taken_;
  cv_.notify_all();
  return c;
}

void ReadAhead::recycle(ChunkBuffer buf) {
  std::lock_guard lk(mu_);
  if (spare_.size() < window_ + 1) spare_.push_back(std::move(buf));
}

void ReadAhead::stop() {
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    ready_.clear();
    cv_.notify_all();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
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
