#include "quorlin/version.hpp"

#ifndef QUORLIN_BUILD_ID
#define QUORLIN_BUILD_ID "unknown"
#endif

namespace quorlin {

std::string_view build_id() { return QUORLIN_BUILD_ID; }

std::string version_text() {
  return std::string(kVersion) + " (build " + std::string(build_id()) + ")";
}

}  // namespace quorlin
