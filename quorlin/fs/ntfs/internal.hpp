// The opened NTFS volume, shared by the reader's sources only.
#pragma once

#include "quorlin/fs/ntfs/format.hpp"

namespace quorlin::fs::ntfs {

class Ntfs final : public FileSystem {
 public:
  // Reads the boot sector, loads the MFT and reads $Volume.
  static Result<std::unique_ptr<Ntfs>> create(io::Device device);
  Ntfs(Mft mft, std::string label, io::Device device, std::optional<Version> version)
      : mft_(std::move(mft)), label_(std::move(label)), dev_(std::move(device)), version_(version) {}

  FsKind kind() const override { return FsKind::Ntfs; }
  std::string label() const override { return label_; }
  std::vector<props::PropGroup> props() const override { return props_for(mft_.boot, label_, version_); }
  FileId root() const override { return 5; }
  Result<std::vector<FileEntry>> list(FileId folder) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return dev_; }
  uint32_t block_size() const override { return static_cast<uint32_t>(mft_.boot.cluster_size()); }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  Result<size_t> read_stream(const FileEntry& entry, std::string_view name, uint64_t offset,
                             std::span<uint8_t> buffer) override;
  Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> xattrs(const FileEntry& entry) override;
  std::optional<std::vector<uint8_t>> security(const FileEntry& entry) override;
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::vector<FileEntry> metafiles() override;
  std::optional<std::vector<Run>> free_extents() override;

  // The index entries of a directory's $I30 index: root first, then blocks.
  Result<std::vector<IdxEntry>> index_entries(uint64_t record) const;
  // A listing entry from an index entry, completed from its record.
  FileEntry entry_from(const IdxEntry& e) const;
  // Completes an entry from its record: times, attributes, data, streams.
  void fill_from_record(FileEntry& entry, const Record& record) const;
  // Stream bytes at offset; the count placed in the buffer.
  Result<size_t> read_s(const Stream& s, uint64_t offset, std::span<uint8_t> buffer) const;
  // The first min(size, 1 MiB) bytes of a stream.
  Result<std::vector<uint8_t>> stream_bytes(const Stream& s) const;

  // The descriptor of a security id from the $SDS stream of $Secure.
  std::optional<std::vector<uint8_t>> sds_lookup(const Stream& sds, uint32_t id) const;

  const Mft& mft() const { return mft_; }
  std::optional<Version> version() const { return version_; }

 private:
  Result<size_t> read_compressed(const Stream& s, uint64_t offset, std::span<uint8_t> buffer) const;
  Result<size_t> read_named(const FileEntry& entry, std::string_view name, uint64_t offset,
                            std::span<uint8_t> buffer, ErrorKind missing_kind, const char* missing) const;
  // The first bytes of the $Bitmap data stream (C / 8 + 1 at most), or none.
  std::optional<std::vector<uint8_t>> bitmap() const;

  Mft mft_;
  std::string label_;
  io::Device dev_;
  std::optional<Version> version_;
};

// Times and flags of the first $STANDARD_INFORMATION, when it is resident
// and at least 36 bytes long.
struct StdInfo {
  std::optional<Time> created, modified, accessed;
  uint32_t flags = 0;
};
std::optional<StdInfo> std_info(std::span<const Attr> attrs);

}  // namespace quorlin::fs::ntfs
