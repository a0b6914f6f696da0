// The few services of the operating system that the report program uses,
// kept in one place.
#pragma once

#include <string>

namespace quorlin_report::platform {

// The operating system's family name ("linux", "macos").
const char* os_family();
// The processor architecture of this build ("x86_64", "aarch64").
const char* arch_name();
// Processors available to this process; 1 when that cannot be told.
unsigned available_cpus();

// Starts the system's URL opener with `url` as its one argument, without
// waiting for it. False when it could not be started.
bool open_url(const std::string& url);

// The URL opener's absolute path.
inline constexpr const char* url_opener = "/usr/bin/xdg-open";

}  // namespace quorlin_report::platform
