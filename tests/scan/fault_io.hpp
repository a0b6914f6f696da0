// A device in memory whose reads fail where a test says, for the scan's
// tests of failing drives.
#pragma once

#include <atomic>

#include "quorlin/io.hpp"

namespace quorlin::scan {

// Any read that touches [bad_lo, bad_hi) fails, or every read once `dead`
// is set; reads of nothing but the first `flaky` bytes of that range
// answer after `flaky_misses` of them have failed.
class FaultIo final : public io::BlockIo {
 public:
  explicit FaultIo(std::vector<uint8_t> data) : mem_(std::move(data), "fault") {}
  uint64_t size() const override { return mem_.size(); }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return "fault"; }
  Result<void> read_at(uint64_t off, std::span<uint8_t> b) const override {
    ++reads;
    if (dead) return fail(ErrorKind::Other, "Input/output error");
    if (off < bad_hi && off + b.size() > bad_lo) {
      const bool flaky_only = off >= bad_lo && off + b.size() <= bad_lo + flaky;
      if (!flaky_only || misses.fetch_add(1) < flaky_misses) return fail(ErrorKind::Other, "Input/output error");
    }
    return mem_.read_at(off, b);
  }
  uint64_t bad_lo = 0, bad_hi = 0, flaky = 0, flaky_misses = 0;
  std::atomic<bool> dead{false};
  mutable std::atomic<uint64_t> reads{0}, misses{0};

 private:
  io::MemIo mem_;
};

}  // namespace quorlin::scan
