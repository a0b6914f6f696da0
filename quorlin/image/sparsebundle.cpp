// Apple sparse bundles: a folder with an Info.plist and a "bands" folder of
// fixed-size band files; bands never written are absent and read as zeros.
#include <sys/stat.h>

#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "quorlin/image/internal.hpp"
#include "quorlin/image/plist.hpp"

namespace quorlin::image::sparsebundle {

namespace {

// Cap of 1 MiB on the token and plist files, which are loaded into memory whole.
constexpr uint64_t kMaxPlist = 1 << 20;
// Bands from 4 KiB to 16 GiB inclusive are accepted, so the band size that read_at splits by is
// never zero.
constexpr uint64_t kMinBand = 4096, kMaxBand = uint64_t(16) << 30;
constexpr size_t kOpenBands = 16;

std::unexpected<Error> err(const char* m) { return fail(ErrorKind::InvalidData, m); }

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Either plist is enough here because open falls back to Info.bckup when Info.plist can't be read.
bool is_bundle(const std::string& dir) {
  return is_dir(dir) && is_dir(dir + "/bands") &&
         (is_regular_file(dir + "/Info.plist") || is_regular_file(dir + "/Info.bckup"));
}

// A whole small file of the bundle, refused when larger than `cap`.
Result<std::vector<uint8_t>> read_small(const std::string& path, uint64_t cap, const char* too_large) {
  auto f = open_regular(path);
  if (!f) return fail(f.error());
  // The size is tested before the read, so a huge file costs no memory; a file of exactly `cap`
  // bytes still passes.
  if ((*f)->size() > cap) return err(too_large);
  return (*f)->read_vec(0, (*f)->size());
}

// Presents the band files as one flat disk: the band number selects the file, and the offset
// within the band is the offset within that file.
class SparseBundle final : public io::BlockIo {
 public:
  std::string dir;
  uint64_t disk_size = 0, band = 0;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return dir; }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end("read past end of sparse bundle"));
    return for_each_piece(offset, buf, band, [&](uint64_t n, uint64_t in, uint64_t, std::span<uint8_t> out) {
      // Zeroing first covers both an absent band and the tail of a short one. With 8 MiB bands and
      // a band file of 1 MiB, a piece that starts at 1 MiB - 512 takes 512 bytes from the file and
      // keeps zeros after them.
      std::fill(out.begin(), out.end(), 0);
      io::Device f = band_file(n);
      if (!f || in >= f->size()) return Result<void>{};
      return f->read_at(in, out.first(static_cast<size_t>(std::min<uint64_t>(out.size(), f->size() - in))));
    });
  }

 private:
  // The handle is returned as a copy, so a later eviction can't take it from a reader that works
  // outside the lock.
  io::Device band_file(uint64_t n) const {
    std::lock_guard lk(mu_);
    for (const auto& [b, f] : bands_)
      if (b == n) return f;
    io::Device f;
    // Band names are unpadded lowercase hex: band 26 is "bands/1a". When nothing opens, f stays
    // null, and that null is cached like a real handle.
    if (auto opened = open_regular(fmt::format("{}/bands/{:x}", dir, n))) f = std::move(*opened);
    // Eviction is first in, first out; a hit doesn't move its entry. At most 16 entries remain.
    if (bands_.size() >= kOpenBands) bands_.pop_front();
    bands_.emplace_back(n, f);
    return f;
  }
  mutable std::mutex mu_;
  mutable std::deque<std::pair<uint64_t, io::Device>> bands_;
};

}  // namespace

// Accepts the bundle folder itself or a regular file directly inside it, such as Info.plist, and
// gives the folder in both cases.
std::optional<std::string> bundle_dir(const std::string& path) {
  if (is_bundle(path)) return path;
  if (is_regular_file(path) && is_bundle(dir_of(path))) return dir_of(path);
  return std::nullopt;
}

Result<io::Device> open(const std::string& path) {
  auto dir = bundle_dir(path);
  if (!dir) return err("not a sparse bundle (no Info.plist and bands folder)");
  if (auto token = read_small(*dir + "/token", kMaxPlist, "sparse bundle: token too large");
      token && starts_with(*token, "encrcdsa")) {
    return err("This sparse bundle is encrypted; encrypted bundles are not supported");
  }
  constexpr const char* kTooLarge = "sparse bundle: Info.plist too large";
  auto text = read_small(*dir + "/Info.plist", kMaxPlist, kTooLarge);
  // An oversized Info.plist is final; other read failures lead to the backup. A plist that reads
  // but doesn't parse doesn't.
  if (!text && text.error().message != kTooLarge) text = read_small(*dir + "/Info.bckup", kMaxPlist, kTooLarge);
  if (!text) return fail(text.error());
  auto top = plist::parse(*text);
  if (!top) return fail(top.error());
  if (top->kind != plist::Value::Kind::Dict || top->dict.empty()) return err("sparse bundle: no disk size in Info.plist");
  // A missing type, or one that isn't a string, is accepted; only a different string is refused.
  if (auto t = top->get("diskimage-bundle-type");
      t && t->kind == plist::Value::Kind::String && t->text != "com.apple.diskimage.sparsebundle") {
    return err("not a sparse bundle (unknown bundle type)");
  }
  auto size = top->get("size") ? top->get("size")->as_int() : std::nullopt;
  if (!size || *size <= 0) return err("sparse bundle: no disk size in Info.plist");
  auto band = top->get("band-size") ? top->get("band-size")->as_int() : std::nullopt;
  // The limits are cast to signed so that a negative band size compares as negative instead of as
  // a huge unsigned number.
  if (!band || *band < int64_t(kMinBand) || *band > int64_t(kMaxBand)) {
    return err("sparse bundle: no valid band size in Info.plist");
  }
  auto io = std::make_shared<SparseBundle>();
  io->dir = *dir;
  io->disk_size = uint64_t(*size);
  io->band = uint64_t(*band);
  return io::Device(std::move(io));
}

}  // namespace quorlin::image::sparsebundle
