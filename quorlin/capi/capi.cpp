// The ten exported functions. Nothing crosses the C boundary but their
// values: every failure becomes a failure value and the calling thread's
// last error, every internal fault "internal error (panic)".
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quorlin/capi/json.hpp"
#include "quorlin/capi/quorlin.h"
#include "quorlin/device/macos.hpp"
#include "quorlin/image.hpp"
#include "quorlin/util.hpp"
#include "quorlin/version.hpp"

struct QuorlinHandle {
  quorlin::io::Device reader;
  std::string_view format;
};

namespace quorlin::capi {

namespace {

thread_local std::string LAST_ERROR;

struct Devices {
  std::mutex mu;
  bool poisoned = false;
  std::vector<device::DeviceInfo> list;
};
Devices DEVICES;

constexpr const char* kPoisoned = "device list poisoned";
constexpr const char* kPanic = "internal error (panic)";

// Zero bytes become blanks so that the whole text survives as one C string.
std::string c_text(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

void set_error(std::string_view message) { LAST_ERROR = c_text(message); }

char* into_c(std::string_view text) {
  const std::string s = c_text(text);
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (!out) throw std::bad_alloc();
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// Runs a call body; an internal fault becomes the panic error and `failed`.
template <class F, class T>
T guarded(F&& body, T failed) {
  try {
    return body();
  } catch (...) {
    set_error(kPanic);
    return failed;
  }
}

}  // namespace

}  // namespace quorlin::capi

using namespace quorlin;
using namespace quorlin::capi;

extern "C" {

__attribute__((visibility("default"))) QuorlinHandle* quorlin_open(const char* path) {
  return guarded([&]() -> QuorlinHandle* {
    if (!path) return set_error("null path"), nullptr;
    const std::string p(path);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    if (!util::valid_utf8(bytes)) return set_error("path is not UTF-8"), nullptr;
    auto opened = image::open(p);
    if (!opened) return set_error(fmt::format("{}: {}", p, opened.error().message)), nullptr;
    return new QuorlinHandle{std::move(opened->device), image::kind_name(opened->kind)};
  }, static_cast<QuorlinHandle*>(nullptr));
}

__attribute__((visibility("default"))) int64_t quorlin_read(QuorlinHandle* h, uint64_t offset, uint8_t* buf,
                                                            size_t len) {
  return guarded([&]() -> int64_t {
    if (!h) return set_error("null handle"), -1;
    if (!buf && len != 0) return set_error("null buffer"), -1;
    const uint64_t size = h->reader->size();
    const uint64_t avail = offset >= size ? 0 : size - offset;
    const uint64_t n = std::min<uint64_t>(len, avail);
    if (n == 0) return 0;
    if (auto r = h->reader->read_at(offset, std::span<uint8_t>(buf, static_cast<size_t>(n))); !r) {
      return set_error(r.error().message), -1;
    }
    return static_cast<int64_t>(n);
  }, int64_t(-1));
}

__attribute__((visibility("default"))) uint64_t quorlin_size(QuorlinHandle* h) {
  return guarded([&]() -> uint64_t {
    if (!h) return set_error("null handle"), 0;
    return h->reader->size();
  }, uint64_t(0));
}

__attribute__((visibility("default"))) void quorlin_close(QuorlinHandle* h) {
  try {
    delete h;
  } catch (...) {
  }
}

__attribute__((visibility("default"))) int32_t quorlin_device_count(void) {
  return guarded([&]() -> int32_t {
    auto fresh = device::macos::enumerate();
    std::lock_guard lk(DEVICES.mu);
    if (DEVICES.poisoned) return set_error(kPoisoned), -1;
    DEVICES.list = std::move(fresh);
    return static_cast<int32_t>(std::min<size_t>(DEVICES.list.size(), INT32_MAX));
  }, int32_t(-1));
}

__attribute__((visibility("default"))) char* quorlin_device_info(int32_t index) {
  return guarded([&]() -> char* {
    std::string text;
    {
      std::lock_guard lk(DEVICES.mu);
      if (DEVICES.poisoned) return set_error(kPoisoned), nullptr;
      if (index < 0 || static_cast<size_t>(index) >= DEVICES.list.size()) {
        return set_error("device index out of range"), nullptr;
      }
      try {
        text = device_json(DEVICES.list[static_cast<size_t>(index)]);
      } catch (...) {
        DEVICES.poisoned = true;
        throw;
      }
    }
    return into_c(text);
  }, static_cast<char*>(nullptr));
}

__attribute__((visibility("default"))) char* quorlin_recognize(QuorlinHandle* h) {
  return guarded([&]() -> char* {
    if (!h) return set_error("null handle"), nullptr;
    return into_c(recognize_json(h->reader, h->format));
  }, static_cast<char*>(nullptr));
}

__attribute__((visibility("default"))) const char* quorlin_last_error(void) { return LAST_ERROR.c_str(); }

__attribute__((visibility("default"))) void quorlin_string_free(char* s) { std::free(s); }

__attribute__((visibility("default"))) const char* quorlin_version(void) {
  static const std::string text = version_text();
  return text.c_str();
}

}  // extern "C"
