// The engine's fixed time constants, in one place.
//
// They are not settings: the programs always run with the defaults. Tests
// may shorten them through `testing_override` so that staleness, time-outs
// and penalty windows can be observed without waiting for real minutes.
#pragma once

#include <chrono>

namespace quorlin::timing {

struct Constants {
  std::chrono::milliseconds cache_stale{10'000};      // raw-device chunk cache entries
  std::chrono::milliseconds handshake{30'000};        // agent handshake deadline
  std::chrono::milliseconds penalty_memory{60'000};   // failed handshakes are forgotten after this
  std::chrono::milliseconds idle{300'000};            // an idle host is dropped after this
};

const Constants& constants();

// For tests only: replaces the constants for the rest of the process (or
// until the next call). Not reachable from any command line or environment.
void testing_override(const Constants& c);

}  // namespace quorlin::timing
