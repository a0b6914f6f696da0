#include "quorlin-report/opts.hpp"

#include <string_view>

namespace quorlin_report {

std::optional<uint64_t> parse_count(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Opts> parse_args(std::span<const std::string> args) {
  if (args.size() < 2) return std::nullopt;
  Opts o;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& a = args[i];
    // The value of an option is the next argument, whatever it looks like.
    auto value = [&]() -> const std::string* { return i + 1 < n ? &args[++i] : nullptr; };
    if (a == "--product" || a == "--mail" || a == "--dump" || a == "--theme") {
      const std::string* v = value();
      if (!v) return std::nullopt;
      if (a == "--product")
        o.product = *v;
      else if (a == "--mail")
        o.mail = *v;
      else if (a == "--dump")
        o.dump = *v;
      else
        o.theme = *v == "dark";
    } else if (a == "--memory") {
      if (n - i - 1 < 6) return std::nullopt;
      std::array<uint64_t, 6> m{};
      for (auto& x : m) {
        auto v = parse_count(args[++i]);
        if (!v) return std::nullopt;
        x = *v;
      }
      o.memory = m;
    } else if (a == "--no_support") {
      o.no_support = true;
    } else if (a == "--nogui") {
      o.nogui = true;
    } else if (a == "--help") {
      return std::nullopt;
    }
  }
  if (o.product.empty() || o.mail.empty()) return std::nullopt;
  return o;
}

}  // namespace quorlin_report
