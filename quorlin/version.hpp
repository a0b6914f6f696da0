// The engine's version and the build identifier fixed at configure time.
#pragma once

#include <string>
#include <string_view>

namespace quorlin {

inline constexpr std::string_view kVersion = "0.3.0";

// The short commit hash of the checkout the engine was built from, or
// "unknown".
std::string_view build_id();

// "0.3.0 (build <id>)".
std::string version_text();

}  // namespace quorlin
