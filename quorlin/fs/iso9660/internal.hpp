// Types shared inside the ISO 9660 reader.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>

#include "quorlin/fs/iso9660/format.hpp"

namespace quorlin::fs::iso9660 {

// The 7-byte recording date of a directory record, as UTC.
std::optional<Time> record_time(std::span<const uint8_t> t);

// The opened volume.
class Iso9660 final : public FileSystem {
 public:
  Iso9660(const Probe& p, io::Device device);

  FsKind kind() const override { return FsKind::Iso9660; }
  std::string label() const override { return label_; }
  std::vector<props::PropGroup> props() const override { return props_; }
  FileId root() const override { return root_; }
  Result<std::vector<FileEntry>> list(FileId dir) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return device_; }
  uint32_t block_size() const override { return block_size_; }

 private:
  FileEntry entry_of(const Rec& r, FileId dir) const;
  // The folder's entries; `moved` counts the relocated folders' records
  // left out (they are listed in their true places).
  Result<std::vector<FileEntry>> list_dir(FileId dir, size_t& moved);
  bool is_relocation_folder(const FileEntry& e);
  // zisofs files: the header at the start of the extent, one inflated
  // block (the last one kept for the next read), and the read over them.
  // The header's length, where the block pointers begin.
  static constexpr uint64_t kZisofsHeader = 16;
  struct Zisofs {
    Run extent;
    uint64_t size = 0;
    uint64_t table_end = 0;  // where the pointers end and the blocks may start
    uint32_t block_log2 = 0;
  };
  Result<std::optional<Zisofs>> zisofs_of(const FileEntry& entry);
  Result<std::shared_ptr<const std::vector<uint8_t>>> zisofs_block(const Zisofs& z, uint64_t k);
  Result<size_t> read_zisofs(const Zisofs& z, uint64_t offset, std::span<uint8_t> buffer);

  std::string label_;
  std::vector<props::PropGroup> props_;
  io::Device device_;
  uint32_t block_size_;
  uint32_t root_;
  bool joliet_;
  bool rock_ridge_;
  std::mutex zmu_;
  // The kept block's extent (offset and length, which every check of its
  // pointers depends on) and number.
  using ZKey = std::tuple<uint64_t, uint64_t, uint64_t>;
  ZKey zkey_{UINT64_MAX, 0, 0};
  std::shared_ptr<const std::vector<uint8_t>> zblock_;
};

}  // namespace quorlin::fs::iso9660
