// The command line.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "quorlin-agent/agent.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "quorlin/util.hpp"
#include "quorlin/version.hpp"

namespace quorlin_agent {

const std::string_view kUsage =
    "usage: quorlin-agent [options]\n"
    "\n"
    "Serves this machine's drives read-only to Quorlin (Tools > Connect To Remote).\n"
    "\n"
    "  --port <n>             TCP port (default 29170)\n"
    "  --bind <addr>          address to listen on (default 0.0.0.0; use :: for IPv6)\n"
    "  --password-file <f>    read the agent password from the first line of <f>\n"
    "                         (else $QUORLIN_AGENT_PASSWORD, else an interactive prompt)\n"
    "  --password <pw>        the password itself (visible to other users in the process list)\n"
    "  --allow-weak-password  serve with a password shorter than 8 characters, or none at all\n"
    "                         (anyone who can reach the port can then read every drive; the agent\n"
    "                         refuses to start otherwise)\n"
    "  --root <dir>           let hosts browse <dir> and save recovered files into it\n"
    "                         (file access is disabled without it; nothing outside <dir> is reachable;\n"
    "                         the root of a filesystem is refused)\n"
    "  --once                 serve a single connection, then exit\n"
    "  --install-service      Windows: register and start the Quorlin Agent service with the other\n"
    "                         options given (needs --password-file; runs as LocalSystem; logs to\n"
    "                         %ProgramData%\\Quorlin\\quorlin-agent.log)\n"
    "  --uninstall-service    Windows: stop and remove the service\n"
    "  --device-file <f>      TESTING ONLY: serve the image file <f> as a drive instead of the\n"
    "                         machine's devices (repeatable)\n"
    "  -h, --help             this help\n"
    "  -V, --version          version\n";

namespace {

std::optional<uint16_t> parse_port(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

enum class Opt : uint8_t { Port, Bind, PasswordFile, Password, Root, DeviceFile, Weak, Once, Install, Uninstall,
                           Service, Help, Version };
struct OptName {
  std::string_view name;
  Opt opt;
  bool takes_value;
};
constexpr OptName kOptions[] = {
    {"--port", Opt::Port, true},
    {"--bind", Opt::Bind, true},
    {"--password-file", Opt::PasswordFile, true},
    {"--password", Opt::Password, true},
    {"--root", Opt::Root, true},
    {"--device-file", Opt::DeviceFile, true},
    {"--allow-weak-password", Opt::Weak, false},
    {"--allow-empty-password", Opt::Weak, false},
    {"--once", Opt::Once, false},
    {"--install-service", Opt::Install, false},
    {"--uninstall-service", Opt::Uninstall, false},
    {"--service", Opt::Service, false},
    {"-h", Opt::Help, false},
    {"--help", Opt::Help, false},
    {"-V", Opt::Version, false},
    {"--version", Opt::Version, false},
};

const OptName* find_option(std::string_view name) {
  for (const auto& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto c = static_cast<uint8_t>(s[0]);
    size_t n = quorlin::util::utf8_len(s);
    if (n == 0) {
      out += fmt::format("\\x{:02X}", c);
      s.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

Parsed parse_args(std::span<const std::string> args) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      size_t eq = arg.find('=', 2);
      if (eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    const OptName* o = find_option(name);
    if (!o) return ArgError{fmt::format("unknown argument {} (see --help)", debug_quoted(arg))};
    std::string value;
    if (o->takes_value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return ArgError{fmt::format("{} needs a value", o->name)};
      }
    }
    switch (o->opt) {
      case Opt::Port: {
        auto p = parse_port(value);
        if (!p) return ArgError{"--port needs a number 1-65535"};
        a.port = *p;
        break;
      }
      case Opt::Bind: a.bind = value; break;
      case Opt::PasswordFile: a.password_file = value; break;
      case Opt::Password: a.password = value; break;
      case Opt::Root: a.root = value; break;
      case Opt::DeviceFile: a.device_files.push_back(value); break;
      case Opt::Weak: a.allow_weak_password = true; break;
      case Opt::Once: a.once = true; break;
      case Opt::Install: a.service = ServiceMode::Install; break;
      case Opt::Uninstall: a.service = ServiceMode::Uninstall; break;
      case Opt::Service: a.service = ServiceMode::Service; break;
      case Opt::Help: return ShowHelp{};
      case Opt::Version: return ShowVersion{};
    }
    quorlin::platform::wipe(value.data(), value.size());
  }
  return a;
}

void die(std::string_view message) {
  std::string line = fmt::format("quorlin-agent: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

Args parse(std::span<const std::string> args) {
  Parsed p = parse_args(args);
  if (auto* e = std::get_if<ArgError>(&p)) die(e->message);
  if (std::holds_alternative<ShowHelp>(p)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (std::holds_alternative<ShowVersion>(p)) {
    std::string v = fmt::format("quorlin-agent {}\n", quorlin::kVersion);
    std::fwrite(v.data(), 1, v.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  return std::get<Args>(std::move(p));
}

}  // namespace quorlin_agent
