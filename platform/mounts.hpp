// The mount table of this process's view of the system.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::platform {

// (source, mount point) of every mounted file system, in table order, from
// /proc/self/mounts (the kernel's octal escapes of spaces, tabs, newlines
// and backslashes decoded). An unreadable table gives an empty list.
std::vector<std::pair<std::string, std::string>> mount_table(const std::string& path = "/proc/self/mounts");

// One line's fields decoded; false when it has fewer than two fields.
bool parse_mount_line(std::string_view line, std::string& source, std::string& point);

}  // namespace quorlin::platform
