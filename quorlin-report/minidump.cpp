#include "quorlin-report/minidump.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include "ui/utf.hpp"

namespace quorlin_report {
namespace {

using Bytes = std::span<const uint8_t>;

// Little-endian fields; a field outside the span reads as 0.
uint64_t le(Bytes b, uint64_t off, unsigned width) {
  if (off > b.size() || b.size() - off < width) return 0;
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}
uint32_t le32(Bytes b, uint64_t off) { return static_cast<uint32_t>(le(b, off, 4)); }
uint64_t le64(Bytes b, uint64_t off) { return le(b, off, 8); }

// True when [off, off + len) lies inside a span of `size` bytes.
bool inside(uint64_t size, uint64_t off, uint64_t len) { return off <= size && len <= size - off; }

std::string utf16le(Bytes b) { return quorlin_ui::utf16_to_utf8(b, false); }

struct Name {
  uint32_t key;
  const char* name;
};

constexpr std::array<Name, 3> kPlatforms{{{2, "Windows NT"}, {0x8101, "Mac OS X"}, {0x8201, "Linux"}}};
constexpr std::array<Name, 7> kArchitectures{{
    {0, "x86"},
    {3, "ppc"},
    {5, "arm"},
    {9, "amd64"},
    {12, "arm64"},
    {0x8002, "ppc64"},
    {0x8003, "arm64"},
}};
constexpr std::array<Name, 7> kExceptionCodes{{
    {4, "SIGILL"},
    {5, "SIGTRAP"},
    {6, "SIGABRT"},
    {7, "SIGBUS"},
    {8, "SIGFPE"},
    {11, "SIGSEGV"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
}};

template <size_t N>
const char* lookup(const std::array<Name, N>& table, uint32_t key) {
  for (const Name& n : table)
    if (n.key == key) return n.name;
  return nullptr;
}

constexpr uint32_t kThreadEntry = 48, kThreadUsed = 44;
constexpr uint32_t kModuleEntry = 108, kModuleUsed = 40;

uint32_t list_count(Bytes stream) { return std::min(le32(stream, 0), kMaxListEntries); }

std::optional<Exception> parse_exception(Bytes s) {
  if (s.size() < 32) return std::nullopt;
  return Exception{exception_reason(le32(s, 8)), le64(s, 24), le32(s, 0)};
}

std::optional<SysInfo> parse_sysinfo(Bytes file, Bytes s) {
  if (s.size() < 28) return std::nullopt;
  const auto arch = static_cast<uint32_t>(le(s, 0, 2));
  std::string version = md_string(file, le32(s, 24));
  if (version.empty()) version = fmt::format("{}.{}.{}", le32(s, 8), le32(s, 12), le32(s, 16));
  const char* platform = lookup(kPlatforms, le32(s, 20));
  SysInfo si;
  si.os = fmt::format("{} {}", platform ? platform : "Unknown", version);
  const char* cpu = lookup(kArchitectures, arch);
  si.cpu = cpu ? cpu : "unknown";
  if ((arch == 0 || arch == 9) && s.size() >= 44) {
    const Bytes vendor = s.subspan(32, 12);
    if (std::all_of(vendor.begin(), vendor.end(), [](uint8_t c) { return c >= 0x21 && c <= 0x7E; }))
      si.cpu += fmt::format(" {}", std::string(vendor.begin(), vendor.end()));
  }
  si.cpus = static_cast<uint8_t>(le(s, 6, 1));
  return si;
}

}  // namespace

std::string exception_reason(uint32_t code) {
  if (const char* name = lookup(kExceptionCodes, code)) return fmt::format("{} (0x{:x})", name, code);
  return fmt::format("0x{:x}", code);
}

std::string md_string(Bytes file, uint64_t rva) {
  if (!inside(file.size(), rva, 4)) return {};
  const uint32_t len = std::min(le32(file, rva), kMaxStringBytes);
  if (!inside(file.size(), rva + 4, len)) return {};
  return utf16le(file.subspan(rva + 4, len));
}

std::vector<Thread> Minidump::parse_threads(Bytes file, Bytes stream) {
  std::vector<Thread> out;
  const uint32_t n = list_count(stream);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t e = 4 + kThreadEntry * i;
    if (!inside(stream.size(), e, kThreadUsed)) break;
    Thread t;
    t.id = le32(stream, e);
    t.stack_start = le64(stream, e + 24);
    const uint32_t size = std::min(le32(stream, e + 32), kMaxStackBytes);
    const uint32_t rva = le32(stream, e + 36);
    if (size > 0 && inside(file.size(), rva, size)) {
      const Bytes s = file.subspan(rva, size);
      t.stack.assign(s.begin(), s.end());
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Module> Minidump::parse_modules(Bytes file, Bytes stream) {
  std::vector<Module> out;
  const uint32_t n = list_count(stream);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t e = 4 + kModuleEntry * i;
    if (!inside(stream.size(), e, kModuleUsed)) break;
    Module m;
    m.base = le64(stream, e);
    m.size = le32(stream, e + 8);
    m.name = md_string(file, le32(stream, e + 20));
    const uint32_t ms = le32(stream, e + 32), ls = le32(stream, e + 36);
    if (ms != 0 || ls != 0) m.version = fmt::format("{}.{}.{}.{}", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
    out.push_back(std::move(m));
  }
  return out;
}

Minidump Minidump::parse(Bytes file) {
  Minidump md;
  if (file.size() < 32 || !std::equal(file.begin(), file.begin() + 4, "MDMP")) return md;
  const uint32_t n = std::min(le32(file, 8), kMaxStreams);
  const uint64_t dir = le32(file, 12);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t entry = dir + 12 * i;
    if (!inside(file.size(), entry, 12)) break;
    const uint32_t size = le32(file, entry + 4);
    const uint32_t rva = le32(file, entry + 8);
    if (!inside(file.size(), rva, size)) continue;
    const Bytes s = file.subspan(rva, size);
    switch (le32(file, entry)) {
      case 3:
        md.threads = parse_threads(file, s);
        break;
      case 4:
        md.modules = parse_modules(file, s);
        break;
      case 6:
        md.exception = parse_exception(s);
        break;
      case 7:
        md.sys = parse_sysinfo(file, s);
        break;
      default:
        break;
    }
  }
  return md;
}

}  // namespace quorlin_report
