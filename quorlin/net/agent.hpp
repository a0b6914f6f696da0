// The encoding of the agent's requests and answers: field writers and
// readers, failure answers with their error codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/error.hpp"

namespace quorlin::net::agent {

// Longest text a str field carries, in bytes.
inline constexpr size_t kMaxStr = 4096;

// A request's operation, its first payload byte.
enum class Op : uint8_t {
  Ping = 0,
  ListDrives = 1,
  RefreshDrives = 2,
  Read = 3,
  Smart = 4,
  ListDir = 16,
  Stat = 17,
  Open = 18,
  Write = 19,
  Close = 20,
  Rename = 21,
  RemoveFile = 22,
  MakeDir = 23,
  RemoveDir = 24,
  StartScan = 32,
  ScanStatus = 33,
  ForgetScan = 34,
};

// What a read request reads from: the id names a drive, a file handle or a
// scan.
enum class ReadTarget : uint8_t { Drive = 0, File = 1, Scan = 2 };

// The mode bits of an open request.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenTruncate = 0x4;  // write, truncate and create
inline constexpr uint32_t kOpenCreate = 0x100;  // create when writing

// Appends fields to a growing answer (or request).
class W {
 public:
  W& u8(uint8_t v);
  W& u32(uint32_t v);
  W& u64(uint64_t v);
  // A u16 byte count and the text, cut to at most 4096 bytes on a character
  // boundary.
  W& str(std::string_view text);
  W& bytes(std::span<const uint8_t> b);

  std::vector<uint8_t>& data() { return buf_; }
  const std::vector<uint8_t>& data() const { return buf_; }
  size_t size() const { return buf_.size(); }
  std::vector<uint8_t> take() { return std::move(buf_); }

 private:
  std::vector<uint8_t> buf_;
};

// Takes fields from a received payload.
class R {
 public:
  explicit R(std::span<const uint8_t> payload) : rest_(payload) {}
  Result<uint8_t> u8();
  Result<uint32_t> u32();
  Result<uint64_t> u64();
  // Invalid UTF-8 becomes U+FFFD.
  Result<std::string> str();
  // Everything not yet taken.
  std::span<const uint8_t> rest() const { return rest_; }

 private:
  Result<std::span<const uint8_t>> take(size_t n);
  std::span<const uint8_t> rest_;
};

// The failure code of an error kind.
uint8_t error_code(ErrorKind kind);
// Byte 1, the code, the error's text as str.
std::vector<uint8_t> error_answer(const Error& e);

// A result file in a private directory of the system's temporary
// directory; releasing it removes the file and then the directory.
class TmpFile {
 public:
  // "{tmp}/{prefix}-{16 hex digits}/scan.scn", the directory made 0700.
  static Result<TmpFile> make(std::string_view prefix);
  TmpFile() = default;
  TmpFile(TmpFile&& o) noexcept;
  TmpFile& operator=(TmpFile&& o) noexcept;
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;
  ~TmpFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  void release();
  std::string path_;
  std::string dir_;
  int fd_ = -1;
};

}  // namespace quorlin::net::agent
