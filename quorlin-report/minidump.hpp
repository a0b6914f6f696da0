// Reader of the minidump files that crash handlers write: system
// information, the exception, the threads with the first bytes of each
// stack, and the loaded modules. It never fails; whatever is missing or lies
// outside the file is left out of the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin_report {

struct Thread {
  uint32_t id = 0;
  uint64_t stack_start = 0;
  std::vector<uint8_t> stack;  // at most the first 256 bytes
};

struct Module {
  std::string name;
  std::string version;  // empty when the file carries none
  uint64_t base = 0;
  uint64_t size = 0;
};

struct SysInfo {
  std::string os;
  std::string cpu;
  uint8_t cpus = 0;
};

struct Exception {
  std::string reason;
  uint64_t address = 0;
  uint32_t thread_id = 0;
};

// Caps on what a file can make the reader keep.
inline constexpr uint32_t kMaxStreams = 256;
inline constexpr uint32_t kMaxListEntries = 4096;
inline constexpr uint32_t kMaxStackBytes = 256;
inline constexpr uint32_t kMaxStringBytes = 4096;

struct Minidump {
  std::vector<Thread> threads;
  std::vector<Module> modules;
  std::optional<SysInfo> sys;
  std::optional<Exception> exception;

  static Minidump parse(std::span<const uint8_t> file);
  // The entries of one thread-list or module-list stream.
  static std::vector<Thread> parse_threads(std::span<const uint8_t> file, std::span<const uint8_t> stream);
  static std::vector<Module> parse_modules(std::span<const uint8_t> file, std::span<const uint8_t> stream);
};

// The text of the minidump string at `rva`, or empty when it does not lie
// inside the file.
std::string md_string(std::span<const uint8_t> file, uint64_t rva);

// The reason text of an exception code: "SIGSEGV (0xb)", or "0x9".
std::string exception_reason(uint32_t code);

}  // namespace quorlin_report
