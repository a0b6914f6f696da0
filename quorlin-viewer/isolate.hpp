// Running a decoder in a child process: a crash, a hang or a runaway
// allocation there ends the child, never the viewer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quorlin_viewer {

// What a child hands back: a small head and a large body, sent apart so
// that a picture's pixels are never copied to join them.
struct Parcel {
  std::vector<uint8_t> head;
  std::vector<uint8_t> body;
};

struct ChildLimits {
  uint64_t max_body = 0;         // larger bodies are refused
  uint64_t extra_memory = 0;     // address space the child may add to the parent's
  int seconds = 60;              // the child is killed after this
};

// Runs `work` in a forked child and returns its parcel; none when the
// work gives none, the child dies, runs out of time or breaks a limit.
std::optional<Parcel> run_isolated(const std::function<std::optional<Parcel>()>& work, const ChildLimits& limits);

}  // namespace quorlin_viewer
