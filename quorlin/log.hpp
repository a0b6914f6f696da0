// The logging facade: levels, a target per module path, one installable sink.
//
// Nothing is installed by default, so everything the library logs is
// dropped. The agent installs the standard-error sink, whose filter comes
// from QUORLIN_LOG (default "info"; "debug", "quorlin::fs=trace,warn", ...)
// and whose style comes from QUORLIN_LOG_STYLE ("auto", "always", "never":
// colour on a terminal).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

namespace quorlin::log {

enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level l);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink; a later call replaces it. Passing nullptr
// removes it.
void install(std::shared_ptr<Sink> sink);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A filter in the QUORLIN_LOG syntax: comma-separated items, each either a
// level or "target=level"; the longest matching target prefix wins.
class Filter {
 public:
  static Filter parse(std::string_view text, Level default_level = Level::Info);
  Level level_for(std::string_view target) const;

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> rules_;
};

// The standard-error sink, configured from the two environment variables.
std::shared_ptr<Sink> stderr_sink_from_env();
// The same with an explicit filter and colour choice (tests).
std::shared_ptr<Sink> stderr_sink(Filter filter, bool colour);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

}  // namespace quorlin::log
