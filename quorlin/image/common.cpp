// Helpers shared by the image readers: files named by images, paths,
// decompression with output limits and LZMA streams.
#include <bzlib.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "quorlin/image/internal.hpp"

namespace quorlin::image {

Result<std::shared_ptr<io::FileIo>> open_regular(const std::string& path) {
  auto f = io::FileIo::open(path);
  if (!f) return fail(f.error());
  struct stat st {};
  if (::fstat((*f)->fd(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, path + ": not a regular file");
  return f;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dir_of(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return (std::filesystem::path(dir) / name).string();
}

std::string extension_of(const std::string& path) {
  auto e = std::filesystem::path(path).extension().string();
  return e.empty() ? e : e.substr(1);
}

std::string with_extension(const std::string& path, const std::string& ext) {
  return std::filesystem::path(path).replace_extension(ext).string();
}

Error past_end(const char* what) { return Error{ErrorKind::UnexpectedEof, what}; }

bool starts_with(Bytes b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

Result<std::vector<uint8_t>> inflate_zlib(Bytes in, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail(ErrorKind::Other, "zlib: cannot initialise");
  std::vector<uint8_t> out(limit);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(std::min<size_t>(limit, UINT32_MAX));
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
  const size_t got = z.total_out;
  std::string msg = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0 && got == limit)) {
    if (rc == Z_BUF_ERROR) return fail(ErrorKind::InvalidData, "deflate stream ends early");
    return fail(ErrorKind::InvalidData, "corrupt deflate stream" + (msg.empty() ? "" : ": " + msg));
  }
  out.resize(got);
  return out;
}

Result<std::vector<uint8_t>> bunzip2(Bytes in, size_t limit) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return fail(ErrorKind::Other, "bzip2: cannot initialise");
  std::vector<uint8_t> out(limit);
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  z.avail_in = static_cast<unsigned>(std::min<size_t>(in.size(), UINT32_MAX));
  z.next_out = reinterpret_cast<char*>(out.data());
  z.avail_out = static_cast<unsigned>(std::min<size_t>(limit, UINT32_MAX));
  int rc = BZ_OK;
  while (rc == BZ_OK && z.avail_out > 0 && z.avail_in > 0) rc = BZ2_bzDecompress(&z);
  const size_t got = limit - z.avail_out;
  BZ2_bzDecompressEnd(&z);
  if (rc != BZ_OK && rc != BZ_STREAM_END) return fail(ErrorKind::InvalidData, "corrupt bzip2 stream");
  if (rc == BZ_OK && got < limit) return fail(ErrorKind::InvalidData, "bzip2 stream ends early");
  out.resize(got);
  return out;
}

namespace {

Error lzma_error(lzma_ret r) {
  switch (r) {
    case LZMA_MEMLIMIT_ERROR: return Error{ErrorKind::InvalidData, "LZMA: memory limit exceeded"};
    case LZMA_FORMAT_ERROR: return Error{ErrorKind::InvalidData, "LZMA: bad stream header"};
    case LZMA_OPTIONS_ERROR: return Error{ErrorKind::InvalidData, "LZMA: unsupported options"};
    case LZMA_DATA_ERROR: return Error{ErrorKind::InvalidData, "LZMA: corrupt data"};
    case LZMA_BUF_ERROR: return Error{ErrorKind::UnexpectedEof, "LZMA: unexpected end of input"};
    case LZMA_MEM_ERROR: return Error{ErrorKind::Other, "LZMA: out of memory"};
    default: return Error{ErrorKind::InvalidData, "LZMA: decoder error"};
  }
}

}  // namespace

Result<std::vector<uint8_t>> lzma_take(std::span<const uint8_t> data, uint64_t expected) {
  // The limit in KiB: the output plus 64 MiB, within 32 bits.
  uint64_t kib = expected / 1024 + 65536;
  uint64_t limit = (expected >= (uint64_t(1) << 42) || kib > UINT32_MAX) ? UINT32_MAX : kib * 1024;
  lzma_stream z = LZMA_STREAM_INIT;
  static constexpr uint8_t kXz[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  lzma_ret r;
  if (data.size() >= 6 && std::memcmp(data.data(), kXz, 6) == 0) {
    r = lzma_stream_decoder(&z, limit, 0);
  } else {
    if (data.size() < 13) return fail(ErrorKind::InvalidData, "LZMA: stream shorter than its header");
    r = lzma_alone_decoder(&z, limit);
  }
  if (r != LZMA_OK) return fail(lzma_error(r));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(expected, 1 << 20)));
  z.next_in = data.data();
  z.avail_in = data.size();
  uint8_t piece[65536];
  while (out.size() < expected) {
    z.next_out = piece;
    z.avail_out = static_cast<size_t>(std::min<uint64_t>(sizeof piece, expected - out.size()));
    r = lzma_code(&z, LZMA_FINISH);
    out.insert(out.end(), piece, z.next_out);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) {
      lzma_end(&z);
      return fail(lzma_error(r));
    }
  }
  lzma_end(&z);
  return out;
}

std::string_view kind_name(ImageKind kind) {
  static constexpr std::string_view kNames[] = {
      "Byte to byte image file",   "Virtual Hard Disk (VHD)",
      "Hyper-V VHDX",              "VMware disk (VMDK)",
      "VirtualBox disk (VDI)",     "Compressed Image (multi-volume)",
      "Expert Witness (E01)",      "Advanced Forensic Format Disk Image",
      "Quorlin image",             "Apple disk image (DMG)",
      "Apple sparse bundle"};
  auto i = static_cast<size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : "Byte to byte image file";
}

}  // namespace quorlin::image
