// The agent program: command line, password, connection limits, start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quorlin/crypto.hpp"
#include "quorlin/error.hpp"

namespace quorlin_agent {

enum class ServiceMode : uint8_t { None, Install, Uninstall, Service };

struct Args {
  uint16_t port = 29170;
  std::string bind = "0.0.0.0";
  std::optional<std::string> password_file;
  std::optional<std::string> password;
  std::optional<std::string> root;
  std::vector<std::string> device_files;
  bool once = false;
  bool allow_weak_password = false;
  ServiceMode service = ServiceMode::None;
};

inline constexpr uint16_t kDefaultPort = 29170;
inline constexpr size_t kMinPasswordChars = 8;
inline constexpr uint32_t kMaxConnections = 64;
inline constexpr uint32_t kMaxPerAddress = 8;

extern const std::string_view kUsage;

// What the command line asks for: a run, the help text, the version text,
// or a start-up error with its message.
struct ShowHelp {};
struct ShowVersion {};
struct ArgError {
  std::string message;
};
using Parsed = std::variant<Args, ShowHelp, ShowVersion, ArgError>;

// Handles the arguments after the program name, left to right.
Parsed parse_args(std::span<const std::string> args);

// The argument as a double-quoted text with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text);

// Writes "quorlin-agent: <message>" and a line feed to standard error and
// exits with status 2.
[[noreturn]] void die(std::string_view message);

// parse_args, acting on help, version and errors at once.
Args parse(std::span<const std::string> args);

// A password in memory that is wiped on release.
using Secret = quorlin::crypto::SecretBuf;

// The first line of a password file's text: up to the first line feed,
// without a carriage return directly before it.
std::string first_line(std::string_view text);

// Where the password came from, and the password itself. Start-up errors
// come back as texts for `die`.
struct PasswordOutcome {
  Secret password;
  bool from_option = false;  // --password: warn that it is visible
};
std::expected<PasswordOutcome, std::string> obtain_password(const Args& args);

// The open connections, in total and by peer address, behind one lock.
class Slots;
class Slot {
 public:
  Slot(std::shared_ptr<Slots> owner, std::optional<std::string> ip) : owner_(std::move(owner)), ip_(std::move(ip)) {}
  Slot(Slot&& o) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot();

 private:
  std::shared_ptr<Slots> owner_;
  std::optional<std::string> ip_;
};

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  static std::shared_ptr<Slots> make() { return std::shared_ptr<Slots>(new Slots()); }
  // A token when the connection may be served; nothing when a limit is
  // reached.
  std::optional<Slot> admit(const std::optional<std::string>& ip);
  uint32_t total() const;
  uint32_t from(const std::string& ip) const;

 private:
  Slots() = default;
  friend class Slot;
  void release(const std::optional<std::string>& ip);

  mutable std::mutex mu_;
  uint32_t total_ = 0;
  std::unordered_map<std::string, uint32_t> per_ip_;
};

// Start-up and the accept loop; returns only with --once.
void serve(const Args& args);

}  // namespace quorlin_agent
