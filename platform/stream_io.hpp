// Blocking reads and writes on a connected stream socket, with the receive
// time-out the agent's handshake and frames rely on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlin/error.hpp"

namespace quorlin::platform::stream {

// Reads at most buffer.size() bytes (retrying interrupted reads); 0 means the
// peer closed. A receive time-out fails with kind timed out.
Result<size_t> read_some(int fd, std::span<uint8_t> buffer);
// Writes every byte (retrying interrupted and partial writes); a peer that is
// gone gives "broken pipe", never a signal.
Result<void> write_all(int fd, std::span<const uint8_t> data);
// The receive time-out; zero means none. Positive values below a millisecond
// count as one millisecond, so that "a little time left" never means "no
// time-out".
Result<void> set_read_timeout(int fd, std::chrono::microseconds t);
// Shuts both directions down, ignoring errors.
void shutdown_both(int fd);
void close_fd(int fd);

}  // namespace quorlin::platform::stream
