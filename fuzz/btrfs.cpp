// Fuzz harness for the Btrfs reader: recognise, open, list the root and one
// level below, read files, then the deleted-file search.
//
// A Btrfs volume spreads its metadata over tens of megabytes, so the input
// describes a sparse device rather than its bytes: a u64 device size (at
// most 1 TiB), then records of (u64 offset, u32 length, that many bytes),
// all little-endian; bytes no record covers read as zeros, and a later
// record covers an earlier one. The seeds are such extracts of small
// volumes made by mkfs.btrfs --rootdir and by the kernel.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/btrfs.hpp"
#include "quorlin/io.hpp"

namespace {

class SparseIo final : public quorlin::io::BlockIo {
 public:
  SparseIo(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    size_ = std::min<uint64_t>(quorlin::bytes::le64(in, 0), uint64_t(1) << 40);
    for (size_t p = 8; p + 12 <= size;) {
      const uint64_t at = quorlin::bytes::le64(in, p);
      const size_t len = std::min<size_t>(quorlin::bytes::le32(in, p + 8), size - p - 12);
      records_.push_back({at, in.subspan(p + 12, len)});
      p += 12 + len;
    }
  }
  uint64_t size() const override { return size_; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return "sparse"; }
  quorlin::Result<void> read_at(uint64_t offset, std::span<uint8_t> buffer) const override {
    if (offset > size_ || buffer.size() > size_ - offset)
      return quorlin::fail(quorlin::ErrorKind::UnexpectedEof, "read past the end");
    std::fill(buffer.begin(), buffer.end(), uint8_t(0));
    const uint64_t end = offset + buffer.size();
    for (const auto& [at, bytes] : records_) {
      if (at >= end || bytes.empty() || at + bytes.size() <= offset || at + bytes.size() < at) continue;
      const uint64_t lo = std::max(at, offset), hi = std::min(at + bytes.size(), end);
      std::copy(bytes.begin() + ptrdiff_t(lo - at), bytes.begin() + ptrdiff_t(hi - at),
                buffer.begin() + ptrdiff_t(lo - offset));
    }
    return {};
  }

 private:
  uint64_t size_ = 0;
  std::vector<std::pair<uint64_t, std::span<const uint8_t>>> records_;
};

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  auto dev = std::make_shared<SparseIo>(data, size);
  if (!quorlin::fs::btrfs::recognize(*dev)) return 0;
  auto fs = quorlin::fs::btrfs::open(dev);
  if (!fs) return 0;
  auto& v = **fs;
  (void)v.props();
  (void)v.usage();
  std::vector<uint8_t> buf(65536);
  int files = 0;
  auto visit = [&](const std::vector<quorlin::fs::FileEntry>& list, auto& self, int depth) -> void {
    for (const auto& e : list) {
      if (files >= 32) return;
      if (e.is_dir) {
        if (depth < 2 && e.id != e.parent)
          if (auto sub = v.list(e.id)) self(*sub, self, depth + 1);
        continue;
      }
      ++files;
      (void)v.read(e, 0, buf);
      (void)v.read(e, 100000, buf);
      (void)v.xattrs(e);
    }
  };
  if (auto list = v.list(v.root())) visit(*list, visit, 0);
  int budget = 1 << 14;
  auto lost = v.orphans([&](uint64_t, uint64_t) { return --budget > 0; });
  for (size_t k = 0; k < lost.size() && k < 8; ++k) {
    (void)v.read(lost[k], 0, buf);
    if (lost[k].is_dir) (void)v.list(lost[k].id);
  }
  return 0;
}
