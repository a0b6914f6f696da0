// Command-line parsing and the usage text.
#include "quorlin-viewer/opts.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace quorlin_viewer {
namespace {

struct UsageRow {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<UsageRow, 6> USAGE{{
    {"-lang", "Language."},
    {"-theme", "Theme."},
    {"-log", "Write a log file."},
    {"-nonavigation", "Hide the Previous/Next navigation."},
    {"-srv <name>", "Connect to the Quorlin server socket."},
    {"--select", "Offer Mark/Recover actions."},
}};

Exit fail(std::string message) { return {1, {}, fmt::format("{}\n{}", message, usage())}; }

}  // namespace

std::string usage() {
  std::string out = "Usage:\n  quorlin-viewer [options] <file> [<file>...]\n\n";
  for (const UsageRow& r : USAGE) out += fmt::format("{:<27}{}\n", r.name, r.text);
  return out;
}

std::variant<Opts, Exit> parse_args(std::span<const std::string> args) {
  Opts o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool takes_value = a == "-lang" || a == "-theme" || a == "-srv";
    if (takes_value && i + 1 >= args.size()) return fail(fmt::format("Missing argument for {}", a));
    if (a == "-lang") {
      o.lang = args[++i];
    } else if (a == "-theme") {
      o.theme = args[++i] == "dark";
    } else if (a == "-srv") {
      o.srv = args[++i];
    } else if (a == "-log") {
      // accepted for the host's sake; nothing is logged
    } else if (a == "-nonavigation") {
      o.navigation = false;
    } else if (a == "--select") {
      o.select = true;
    } else if (a == "-h" || a == "-help" || a == "--help") {
      return Exit{0, usage(), {}};
    } else if (a.size() >= 2 && a[0] == '-') {
      return fail(fmt::format("Unknown option: {}", a));
    } else {
      o.files.push_back(a);
    }
  }
  if (o.files.empty()) return fail("Both server and file are not specified.");
  return o;
}

}  // namespace quorlin_viewer
