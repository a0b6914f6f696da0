// What the image readers share: opening the files an image names, path
// joining, decompression with output limits, the one-entry decode cache and
// the faces of the readers that the dispatcher calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorlin/arith.hpp"
#include "quorlin/bytes.hpp"
#include "quorlin/error.hpp"
#include "quorlin/image.hpp"
#include "quorlin/io.hpp"

namespace quorlin::image {

using bytes::Bytes;

// Head bytes the dispatcher reads and hands to every sniffer.
inline constexpr size_t kHead = 4096;

// Opens a file whose name came from inside an image (a parent disk, an
// extent, a segment, a raw data file): read-only and non-blocking, and only
// when it is a regular file, so that a crafted name can neither make us read
// a device node nor hang on a FIFO.
Result<std::shared_ptr<io::FileIo>> open_regular(const std::string& path);
// True when the path names an existing regular file (symbolic links
// followed).
bool is_regular_file(const std::string& path);
// The folder part of a path, "." when it has none.
std::string dir_of(const std::string& path);
// `name` relative to `dir`; an absolute name stands alone.
std::string join(const std::string& dir, const std::string& name);
// The extension of the last path component without its dot ("" if none),
// and the path with that extension replaced.
std::string extension_of(const std::string& path);
std::string with_extension(const std::string& path, const std::string& ext);

// The common "read past end of image" refusal of the image readers.
Error past_end(const char* what = "read past end of image");
inline bool out_of_range(uint64_t offset, uint64_t length, uint64_t size) {
  return !arith::range_within(offset, length, size);
}
bool starts_with(Bytes b, std::string_view magic);

// Walks a read unit by unit (blocks, grains, chunks, pages): calls
// f(unit number, offset within the unit, disk offset, piece of buf) for each
// piece of buf that lies inside one unit; the first error ends the walk.
template <class F>
Result<void> for_each_piece(uint64_t offset, std::span<uint8_t> buf, uint64_t unit, F&& f) {
  for (size_t done = 0; done < buf.size();) {
    const uint64_t pos = offset + done, in = pos % unit;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, unit - in));
    if (auto r = f(pos / unit, in, pos, buf.subspan(done, n)); !r) return r;
    done += n;
  }
  return {};
}
// The same range of a parent disk, or zeros when there is none.
inline Result<void> parent_or_zeros(const io::Device& parent, uint64_t offset, std::span<uint8_t> out) {
  if (parent) return parent->read_at(offset, out);
  std::fill(out.begin(), out.end(), 0);
  return {};
}

// zlib stream (with its header) to at most `limit` output bytes; damaged
// data is invalid data with the decompressor's message.
Result<std::vector<uint8_t>> inflate_zlib(Bytes in, size_t limit);
// bzip2 stream to at most `limit` output bytes.
Result<std::vector<uint8_t>> bunzip2(Bytes in, size_t limit);

// The last decoded unit (chunk, grain, page) of a reader. The lock is held
// only to look up or replace the entry, never while decoding.
class LastCache {
 public:
  using Buf = std::shared_ptr<const std::vector<uint8_t>>;
  Buf get(uint64_t key) const {
    std::lock_guard lk(mu_);
    return entry_ && entry_->first == key ? entry_->second : nullptr;
  }
  void put(uint64_t key, Buf buf) {
    std::lock_guard lk(mu_);
    entry_ = std::make_pair(key, std::move(buf));
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<uint64_t, Buf>> entry_;
};

namespace raw {
Result<io::Device> open(const std::string& path);
}
namespace vhd {
bool sniff(const std::string& path, Bytes head);
Result<io::Device> open_depth(const std::string& path, uint32_t depth);
}  // namespace vhd
namespace vhdx {
Result<io::Device> open(const std::string& path);
}
namespace vmdk {
bool is_descriptor(Bytes head);
Result<io::Device> open(const std::string& path);
}  // namespace vmdk
namespace vdi {
Result<io::Device> open(const std::string& path);
}
namespace dmg {
bool sniff(const std::string& path, Bytes head);
Result<io::Device> open(const std::string& path);
}  // namespace dmg
namespace sparsebundle {
// The bundle folder of a path: the path itself, or the folder of a regular
// file directly inside a bundle (such as its Info.plist).
std::optional<std::string> bundle_dir(const std::string& path);
Result<io::Device> open(const std::string& path);
}  // namespace sparsebundle
namespace rdi {
// 255 when the head is not a compressed multi-volume image; else the kind
// (8 for an .rdi file, 5 otherwise).
uint8_t sniff(const std::string& path, Bytes head);
Result<io::Device> open_with_password(const std::string& path, std::optional<std::span<const uint8_t>> password);
}  // namespace rdi
namespace aff {
Result<io::Device> open_with_password(const std::string& path, std::optional<std::span<const uint8_t>> password);
}
namespace ewf {
bool sniff(Bytes head);
Result<io::Device> open_with_password(const std::string& path, std::optional<std::span<const uint8_t>> password);
}  // namespace ewf

}  // namespace quorlin::image

namespace quorlin::image::vhdx {
// The bytes when they can be read, begin with the signature and carry a
// right CRC-32C at offset 4 (computed with that field as zero).
std::optional<std::vector<uint8_t>> checked(const io::BlockIo& dev, uint64_t offset, uint64_t length,
                                            std::string_view signature);
// The file as its active log would leave it (replayed in memory), or the
// file itself when there is nothing to replay.
Result<io::Device> replay_log(io::Device file, Bytes header);
}  // namespace quorlin::image::vhdx

namespace quorlin::image::ewf {
using Password = std::optional<std::span<const uint8_t>>;
// The key cache of one open: the wrapper header bytes from offset 24 and
// the data key they gave.
struct KeyCache {
  std::vector<uint8_t> header;
  std::vector<uint8_t> key;
};
// True for an AD encryption wrapper header that passes the sniffer's checks.
bool wrapper_header(Bytes head);
// The plain contents of one segment file: the file itself, or the file
// unwrapped from its AD encryption container with the password.
Result<io::Device> segment_io(const std::string& path, Password password, std::optional<KeyCache>& cache);
}  // namespace quorlin::image::ewf
