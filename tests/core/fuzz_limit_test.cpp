// The fuzz harnesses stop an input that makes them hold more memory than
// their limit, so such an input is a finding rather than a stalled machine.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture.hpp"

namespace {

TEST(FuzzHarness, AllocationBeyondTheLimitAborts) {
  const std::string harness = quorlin::tests::bin_dir() + "/fuzz_fat";
  const std::string seeds = std::string(QUORLIN_SOURCE_DIR) + "/fuzz/corpus/fat";
  int status = -1;
  // Under its default limit the seeds replay clean...
  quorlin::tests::run_command("'" + harness + "' '" + seeds + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  // ...and under a tiny one the first large allocation ends the run.
  const std::string out = quorlin::tests::run_command(
      "ASAN_OPTIONS=abort_on_error=0:handle_abort=0 QUORLIN_FUZZ_ALLOC_LIMIT=65536 '" + harness + "' '" + seeds +
          "' 2>&1",
      &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("more than its limit of 65536"), std::string::npos) << out;
}

}  // namespace
