// The handshake penalty, with a driven clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quorlin/net/server.hpp"

using namespace std::chrono;
using quorlin::net::server::Penalty;

namespace {

struct FakeTime {
  steady_clock::time_point now = steady_clock::time_point() + hours(1);
  std::vector<milliseconds> slept;
  Penalty penalty{[this] { return now; },
                  [this](milliseconds d) {
                    slept.push_back(d);
                    now += d;
                  }};
  // Fails n handshakes, each a second after the previous one.
  void fail(int n) {
    for (int i = 0; i < n; ++i) {
      now += seconds(1);
      penalty.failed();
    }
  }
  milliseconds next_wait() {
    slept.clear();
    penalty.wait();
    return slept.empty() ? milliseconds(0) : slept.back();
  }
};

TEST(AgentPenalty, DelayTable) {
  const std::pair<uint32_t, int64_t> table[] = {{0, 0},      {1, 250},    {2, 500},    {3, 1000},
                                                {4, 2000},   {5, 4000},   {6, 8000},   {7, 16000},
                                                {8, 30000},  {9, 30000},  {40, 30000}, {UINT32_MAX, 30000}};
  for (auto [n, ms] : table) EXPECT_EQ(Penalty::delay(n).count(), ms) << n;
}

TEST(AgentPenalty, GrowsAndIsForgottenAfterAMinute) {
  FakeTime t;
  EXPECT_EQ(t.next_wait(), milliseconds(0));
  t.fail(3);
  EXPECT_EQ(t.next_wait(), milliseconds(1000));
  t.fail(5);
  EXPECT_EQ(t.next_wait(), milliseconds(30000));
  // Exactly 60 s after the last failure is still remembered...
  t.fail(1);
  t.now += seconds(60);
  EXPECT_EQ(t.next_wait(), milliseconds(30000));
  EXPECT_EQ(t.penalty.failures(), 9u);
  // ...more than that is not, and the count starts again.
  t.fail(1);
  t.now += seconds(60) + milliseconds(1);
  EXPECT_EQ(t.next_wait(), milliseconds(0));
  EXPECT_EQ(t.penalty.failures(), 0u);
  t.fail(1);
  EXPECT_EQ(t.next_wait(), milliseconds(250));
}

TEST(AgentPenalty, SuccessLeavesItUnchanged) {
  FakeTime t;
  t.fail(2);
  EXPECT_EQ(t.next_wait(), milliseconds(500));
  EXPECT_EQ(t.next_wait(), milliseconds(500));  // waiting is not forgiving
  EXPECT_EQ(t.penalty.failures(), 2u);
}

TEST(AgentPenalty, WaitsAreServedOneAfterAnother) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto now = steady_clock::now();
  Penalty p([&] { return now; },
            [&](milliseconds) {
              int n = ++inside;
              most = std::max(most.load(), n);
              std::this_thread::sleep_for(milliseconds(30));
              --inside;
            });
  p.failed();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { p.wait(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
