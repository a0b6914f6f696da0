// Decoding in a child process: a crash, a hang or an oversized answer in
// the child gives nothing and leaves this process running.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "quorlin-viewer/isolate.hpp"

namespace quorlin_viewer {
namespace {

using namespace std::chrono_literals;

Parcel parcel(size_t head, size_t body) { return Parcel{std::vector<uint8_t>(head, 7), std::vector<uint8_t>(body, 9)}; }

TEST(ViewerIsolate, TheChildsParcelComesBackWhole) {
  auto p = run_isolated([] { return std::optional(parcel(8, 3 << 20)); }, {4 << 20, 0, 20});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->head, std::vector<uint8_t>(8, 7));
  EXPECT_EQ(p->body, std::vector<uint8_t>(3 << 20, 9));
  EXPECT_FALSE(run_isolated([] { return std::optional<Parcel>(); }, {1 << 20, 0, 20}));
}

TEST(ViewerIsolate, CrashesHangsAndOversizedAnswersGiveNothing) {
  ChildLimits limits{1 << 20, 0, 2};
  EXPECT_FALSE(run_isolated([]() -> std::optional<Parcel> {
    std::abort();  // as a decoder that trips over its own checks
    return parcel(1, 1);
  }, limits));
  EXPECT_FALSE(run_isolated([]() -> std::optional<Parcel> { throw std::runtime_error("decoder fault"); }, limits));
  EXPECT_FALSE(run_isolated([] { return std::optional(parcel(1, (1 << 20) + 1)); }, limits));
  // A child that never answers is ended at its time limit.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_isolated([]() -> std::optional<Parcel> {
    for (;;) std::this_thread::sleep_for(1s);
  }, limits));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace quorlin_viewer
