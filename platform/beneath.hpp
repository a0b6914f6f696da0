// Opening paths strictly beneath a directory descriptor.
//
// Every path given by a remote host is resolved relative to the agent's root
// descriptor so that no symbolic link, whether present from the start or
// swapped in while a request runs, can lead outside it. The kernel's
// openat2 with RESOLVE_BENEATH does this where it exists; elsewhere a
// component-by-component walk with O_NOFOLLOW does the same.
#pragma once

#include <expected>
#include <string>

#include "platform/tcp.hpp"

namespace quorlin::platform {

// Opens `rel` (relative; "" or "." is the directory itself) beneath
// `dirfd` with open(2) flags and mode. Symbolic links are followed only
// while they stay beneath; a path that would leave fails with EXDEV, too
// many links with ELOOP, a magic link (/proc/.../fd/N) with ELOOP or EXDEV.
// The error is the errno value.
std::expected<Fd, int> open_beneath(int dirfd, const std::string& rel, int flags, unsigned mode = 0);

// A handle that only locates `rel` beneath `dirfd` (for *at calls and
// status), following links beneath as open_beneath does; `directory`
// requires a directory. With `follow` false a final symbolic link is
// located itself.
std::expected<Fd, int> locate_beneath(int dirfd, const std::string& rel, bool directory, bool follow = true);

// True when `err` from open_beneath means the path tried to leave the
// directory (or could not be resolved safely).
bool is_escape(int err);

// Tests only: use the component walk even where openat2 exists.
void testing_force_walk(bool on);

}  // namespace quorlin::platform
