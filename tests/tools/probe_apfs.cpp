// Opening one volume or snapshot of an APFS container, optionally unlocked
// with a password read from a file, for every file-system command.
#include <fstream>
#include <iterator>

#include "quorlin/fs/apfs.hpp"
#include "tests/tools/probe.hpp"

namespace probe {
namespace {

using quorlin::fs::FileEntry;
using quorlin::fs::FileId;
using quorlin::fs::FileSystem;

// The container with another folder as its root; everything else passes
// through.
class Rooted final : public FileSystem {
 public:
  Rooted(std::unique_ptr<FileSystem> inner, FileId root) : in_(std::move(inner)), root_(root) {}
  quorlin::fs::FsKind kind() const override { return in_->kind(); }
  std::string label() const override { return in_->label(); }
  std::vector<quorlin::props::PropGroup> props() const override { return in_->props(); }
  FileId root() const override { return root_; }
  quorlin::Result<std::vector<FileEntry>> list(FileId f) override { return in_->list(f); }
  quorlin::Result<size_t> read(const FileEntry& e, uint64_t o, std::span<uint8_t> b) override { return in_->read(e, o, b); }
  quorlin::io::Device io() const override { return in_->io(); }
  uint32_t block_size() const override { return in_->block_size(); }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override { return in_->usage(); }
  quorlin::Result<size_t> read_stream(const FileEntry& e, std::string_view s, uint64_t o, std::span<uint8_t> b) override {
    return in_->read_stream(e, s, o, b);
  }
  quorlin::Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> xattrs(const FileEntry& e) override {
    return in_->xattrs(e);
  }
  std::vector<FileEntry> orphans(const quorlin::fs::Progress& p) override { return in_->orphans(p); }
  std::vector<FileEntry> metafiles() override { return in_->metafiles(); }
  std::optional<std::vector<quorlin::fs::Run>> free_extents() override { return in_->free_extents(); }

 private:
  std::unique_ptr<FileSystem> in_;
  FileId root_;
};

}  // namespace

std::unique_ptr<FileSystem> open_apfs(const Args& a) {
  std::optional<std::vector<uint8_t>> password;
  if (auto f = a.opt("password-file")) {
    std::ifstream in(*f, std::ios::binary);
    if (!in) die("cannot read password file " + *f);
    std::vector<uint8_t> p((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file written by `echo` ends with a newline that is not the password's.
    if (!p.empty() && p.back() == '\n') p.pop_back();
    if (!p.empty() && p.back() == '\r') p.pop_back();
    password = std::move(p);
  }
  auto fs = password ? quorlin::fs::apfs::open_inner(open_device(a), std::span<const uint8_t>(*password))
                     : quorlin::fs::apfs::open_inner(open_device(a), std::nullopt);
  if (!fs) die(fs.error());
  if (!a.opt("apfs-volume") && !a.opt("snapshot")) return std::move(*fs);
  size_t volume = a.opt("apfs-volume") ? size_t(parse_number(*a.opt("apfs-volume"))) : 0;
  auto root = quorlin::fs::apfs::row_root(**fs, volume, a.opt("snapshot"));
  if (!root) die(quorlin::Error{quorlin::ErrorKind::NotFound, "no such APFS volume or snapshot"});
  return std::make_unique<Rooted>(std::move(*fs), *root);
}

}  // namespace probe
