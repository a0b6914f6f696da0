// The opened volume and the types shared inside the ReFS reader.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/cache.hpp"
#include "quorlin/fs/refs.hpp"
#include "quorlin/fs/refs/format.hpp"

namespace quorlin::fs::refs {

inline constexpr uint64_t kPageBudget = 0x10000;
inline constexpr size_t kMaxRows = 0x100000;
// Row bytes one walk copies at most: far above what a folder of the row
// cap needs, and a bound on hostile nodes that list one row many times.
inline constexpr uint64_t kMaxWalkBytes = 512ull << 20;
inline constexpr uint32_t kMaxDepth = 15;  // depth 0 is the root: 16 levels below it
inline constexpr size_t kMaxListed = size_t(1) << 24;
inline constexpr size_t kLinkCacheCap = 256;
// File data of ordinary folders kept at most (bytes of resident data and
// extent lists); re-listing a folder restores what a clearing dropped.
inline constexpr uint64_t kFileCacheBytes = 64ull << 20;

struct Cp {
  std::vector<std::pair<uint64_t, Ref>> roots;  // (table id, reference)
  uint64_t cluster = 0;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> containers;  // index → (first physical cluster, count)
};

struct Obj {
  Ref ref{};
  uint64_t cp = 0;
};

struct Page {
  std::vector<uint8_t> bytes;
  std::vector<Run> runs;
};

struct Walk {
  std::optional<uint64_t> table;
  std::vector<Rec> rows;
  std::vector<Run> runs;
  uint64_t cp = 0;
  uint64_t budget = kPageBudget;
  uint64_t bytes = 0;  // row bytes copied so far
  bool deleted = false;
};

// A piece of a stream: bytes from file offset `file` lie at device offset
// `dev`.
struct Ext {
  uint64_t file = 0, dev = 0, len = 0;
  auto operator<=>(const Ext&) const = default;
};

struct Stream {
  std::vector<Ext> extents;
  std::optional<std::vector<uint8_t>> resident;
  uint64_t size = 0;
};

struct FileData : Stream {
  std::vector<std::pair<std::string, Stream>> streams;
};

class Refs final : public FileSystem {
 public:
  static Result<std::unique_ptr<Refs>> make(io::Device device);

  FsKind kind() const override { return FsKind::Refs; }
  std::string label() const override { return label_; }
  std::vector<props::PropGroup> props() const override { return props_; }
  FileId root() const override { return kRootId; }
  Result<std::vector<FileEntry>> list(FileId folder) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return dev_; }
  uint32_t block_size() const override { return static_cast<uint32_t>(cluster_); }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  Result<size_t> read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                             std::span<uint8_t> buffer) override;
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::vector<FileEntry> metafiles() override { return meta(); }
  std::optional<std::vector<Run>> free_extents() override;

  // Volume.
  std::optional<uint64_t> translate(uint64_t cluster, uint64_t cp) const;
  std::optional<Obj> object(uint64_t id) const;
  const std::vector<Cp>& checkpoints() const { return cps_; }
  bool v3() const { return v3_; }
  uint64_t cluster_size() const { return cluster_; }
  uint64_t unit() const { return unit_; }

  // Pages and trees.
  std::optional<Page> read_page(const Ref& r, uint64_t cp) const;
  bool tree_into(const Ref& r, Walk& w) const;
  std::optional<std::vector<Rec>> tree(const Ref& r, bool deleted, uint64_t cp) const;
  std::vector<Rec> nested(Bytes node, uint64_t cp) const;
  void walk(Bytes node, Walk& w, uint32_t depth, bool under_deleted) const;

  // Files.
  FileData parse_file(Bytes value, FileEntry& e, uint64_t cp) const;
  std::vector<Ext> extents(Bytes value, uint64_t cp) const;
  Result<std::shared_ptr<const FileData>> data(const FileEntry& e);
  Result<size_t> read_s(const Stream& d, uint64_t offset, std::span<uint8_t> buffer) const;

  // Metadata regions and the metafile list.
  const std::vector<FileEntry>& meta();
  std::vector<std::pair<FileEntry, FileData>> build_meta() const;

  // Allocators.
  std::optional<std::vector<BmRec>> load(uint64_t table, bool strict) const;
  std::optional<uint64_t> used_clusters() const;

 private:
  explicit Refs(io::Device dev) : dev_(std::move(dev)) {}
  Result<void> load_checkpoints(Bytes super);
  void load_objects();
  void read_label();
  std::optional<Ref> root_of(uint64_t table) const;
  void region(uint64_t number, std::string name, std::vector<Run> runs, uint64_t size,
              std::vector<std::pair<FileEntry, FileData>>& out) const;
  using LinkBodies = std::unordered_map<uint64_t, std::vector<uint8_t>>;  // file id → record body
  std::shared_ptr<const LinkBodies> link_bodies(uint64_t obj);
  void keep(std::vector<std::pair<FileId, std::shared_ptr<const FileData>>> got);
  std::optional<std::shared_ptr<const FileData>> cached(FileId id);

  io::Device dev_;
  std::vector<Cp> cps_;
  std::string label_;
  std::vector<props::PropGroup> props_;
  std::unordered_map<uint64_t, Obj> primary_, fallback_;
  uint64_t cluster_ = 0, unit_ = 0, size_ = 0, page_ = 0;
  uint8_t shift_ = 15;
  bool v3_ = false;

  std::mutex data_mu_;
  std::unordered_map<FileId, std::shared_ptr<const FileData>> file_data_;  // listed files, bounded
  uint64_t file_bytes_ = 0;
  std::unordered_map<FileId, std::shared_ptr<const FileData>> meta_data_;  // regions, never evicted

  BoundedCache<uint64_t, std::shared_ptr<const LinkBodies>> links_{kLinkCacheCap};

  std::once_flag meta_once_;
  std::vector<FileEntry> meta_;
};

}  // namespace quorlin::fs::refs
