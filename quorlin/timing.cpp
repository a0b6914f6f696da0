#include "quorlin/timing.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace quorlin::timing {

namespace {
Constants g_defaults;
// Every override stays alive for the rest of the process: readers on other
// threads may still hold an earlier one.
std::mutex g_mu;
std::deque<Constants> g_overrides;
std::atomic<const Constants*> g_current{&g_defaults};
}  // namespace

const Constants& constants() { return *g_current.load(std::memory_order_acquire); }

void testing_override(const Constants& c) {
  std::lock_guard lk(g_mu);
  g_overrides.push_back(c);
  g_current.store(&g_overrides.back(), std::memory_order_release);
}

}  // namespace quorlin::timing
