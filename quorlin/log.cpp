#include "quorlin/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quorlin::log {

namespace {

std::mutex g_mu;
std::shared_ptr<Sink> g_sink;
std::atomic<bool> g_any{false};

std::shared_ptr<Sink> current() {
  std::lock_guard lk(g_mu);
  return g_sink;
}

std::optional<Level> parse_level(std::string_view s) {
  auto eq = [&](std::string_view w) {
    if (s.size() != w.size()) return false;
    for (size_t i = 0; i < s.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != w[i]) return false;
    return true;
  };
  if (eq("off")) return Level::Off;
  if (eq("error")) return Level::Error;
  if (eq("warn")) return Level::Warn;
  if (eq("info")) return Level::Info;
  if (eq("debug")) return Level::Debug;
  if (eq("trace")) return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class StderrSink final : public Sink {
 public:
  StderrSink(Filter f, bool colour) : filter_(std::move(f)), colour_(colour) {}
  bool enabled(Level level, std::string_view target) const override {
    return level != Level::Off && level <= filter_.level_for(target);
  }
  void write(Level level, std::string_view target, std::string_view message) override {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string_view name = level_name(level);
    std::string line;
    if (colour_) {
      const char* c = level == Level::Error ? "31" : level == Level::Warn ? "33" : level == Level::Info ? "32"
                      : "36";
      line = fmt::format("[{} \x1b[{}m{:<5}\x1b[0m {}] {}\n", stamp, c, name, target, message);
    } else {
      line = fmt::format("[{} {:<5} {}] {}\n", stamp, name, target, message);
    }
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  Filter filter_;
  bool colour_;
  std::mutex mu_;
};

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void install(std::shared_ptr<Sink> sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
  g_any.store(g_sink != nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
  if (!g_any.load(std::memory_order_acquire)) return false;
  auto s = current();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (auto s = current(); s && s->enabled(level, target)) s->write(level, target, message);
}

Filter Filter::parse(std::string_view text, Level default_level) {
  Filter f;
  f.default_ = default_level;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) f.default_ = *l;
      else f.rules_.emplace_back(std::string(item), Level::Trace);  // a bare target: everything from it
      continue;
    }
    if (auto l = parse_level(trim(item.substr(eq + 1))))
      f.rules_.emplace_back(std::string(trim(item.substr(0, eq))), *l);
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  size_t best = 0;
  Level level = default_;
  for (const auto& [prefix, l] : rules_) {
    bool match = target.substr(0, prefix.size()) == prefix &&
                 (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
    if (match && prefix.size() >= best) {
      best = prefix.size();
      level = l;
    }
  }
  return level;
}

std::shared_ptr<Sink> stderr_sink(Filter filter, bool colour) {
  return std::make_shared<StderrSink>(std::move(filter), colour);
}

std::shared_ptr<Sink> stderr_sink_from_env() {
  const char* filter = std::getenv("QUORLIN_LOG");
  const char* style = std::getenv("QUORLIN_LOG_STYLE");
  std::string_view st = style ? style : "auto";
  bool colour = st == "always" || (st != "never" && isatty(STDERR_FILENO));
  return stderr_sink(Filter::parse(filter ? filter : ""), colour);
}

}  // namespace quorlin::log
