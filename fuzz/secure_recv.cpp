// Channel::recv over hostile bytes. The first input byte picks the form:
//   even: the rest is the raw stream, as an attacker without the key sends it;
//   odd:  the rest is a list of (u16 length, payload) pieces, each sealed as
//         a proper frame with the receive key and counter, and then a raw
//         tail; with bit 1 set one byte of the sealed stream is flipped.
// Every frame that opens must carry exactly the payload that was sealed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorlin/net/secure.hpp"

using quorlin::crypto::Secret;
using quorlin::net::secure::Channel;
using quorlin::net::secure::Socket;

namespace {

constexpr size_t kMaxInput = 60'000;  // fits the socket buffer without a writer thread

void seal(const Secret<32>& key, uint64_t counter, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const uint32_t n = static_cast<uint32_t>(payload.size() + 16);
  const size_t at = out.size();
  out.resize(at + 4 + n);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(n >> (8 * i));
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  if (!quorlin::crypto::aead_seal(key.span(), nonce, std::span(out).subspan(at, 4), payload,
                                  std::span(out).subspan(at + 4)))
    std::abort();
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  Secret<32> key;
  key.bytes.fill(0x3C);
  const uint8_t mode = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);

  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> sealed;
  std::vector<size_t> frame_end;  // where each sealed frame ends in the stream
  size_t flipped = SIZE_MAX;
  if (mode & 1) {
    size_t p = 0;
    while (p + 2 <= in.size()) {
      const size_t len = in[p] | (in[p + 1] << 8);
      if (len > in.size() - p - 2) break;
      sealed.emplace_back(in.begin() + p + 2, in.begin() + p + 2 + len);
      seal(key, sealed.size() - 1, sealed.back(), stream);
      frame_end.push_back(stream.size());
      p += 2 + len;
    }
    if ((mode & 2) && !stream.empty()) {
      flipped = (mode >> 2) * 7 % stream.size();
      stream[flipped] ^= 0x01;
    }
    stream.insert(stream.end(), in.begin() + p, in.end());
  } else {
    stream.assign(in.begin(), in.end());
  }

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  Socket host(fds[1]);
  const int buf = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (!stream.empty() && ::send(fds[1], stream.data(), stream.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(stream.size()))
    return 0;
  ::shutdown(fds[1], SHUT_WR);

  Channel ch{Socket(fds[0]), key, key, 0};
  for (size_t i = 0;; ++i) {
    auto got = ch.recv();
    if (!got) break;
    // A frame opened: it must be one sealed at that counter, whole and
    // before the flipped byte.
    if (!(mode & 1) || i >= sealed.size() || *got != sealed[i] || frame_end[i] > flipped) std::abort();
  }
  if (!ch.closed()) std::abort();
  if (ch.recv().error().message != "agent connection closed") std::abort();
  return 0;
}
