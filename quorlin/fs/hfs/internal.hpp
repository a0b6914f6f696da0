// Types shared inside the HFS reader: forks, B-trees, catalog, extents and
// attribute records, the deleted-record collection and the volume object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/filesystem.hpp"
#include "quorlin/fs/hfs.hpp"

namespace quorlin::fs::hfs {

using bytes::Bytes;

constexpr uint64_t kHole = UINT64_MAX;

// The bytes of a file as pieces on the device, in logical order: extents in
// byte units (`logical` is the byte position in the fork; an empty
// `physical` is a hole that reads as zeros). The pieces may cover more or
// fewer bytes than `size`.
struct Fork {
  std::vector<Extent> pieces;
  uint64_t size = 0;

  // Appends `length` bytes at device offset `dev` (kHole for a hole), joining
  // them to the last piece when they continue it.
  void add(uint64_t dev, uint64_t length);
  // Bytes the pieces cover.
  uint64_t covered() const;
  // The device runs without the holes (what a file entry shows).
  std::vector<Run> runs() const;
  static Fork single(uint64_t dev, uint64_t length) {
    Fork f;
    f.add(dev, length);
    f.size = length;
    return f;
  }
};

// Reads the fork's logical bytes [start, start + out.size()) into `out`;
// what no piece covers (and holes) reads as zeros. A device error fails.
Result<void> fork_read(const io::BlockIo& dev, const Fork& fork, uint64_t start, std::span<uint8_t> out);

// The records of one node as byte ranges, in record order.
std::vector<Bytes> records(Bytes node);

using Progress = fs::Progress;

// A running count shared by the passes of one long operation.
struct ProgressState {
  uint64_t done = 0;
  uint64_t total = 0;
  const Progress* callback = nullptr;
  bool ask() const { return !callback || !*callback || (*callback)(done, total); }
};

class BTree {
 public:
  static constexpr uint32_t kMaxNodes = 0x400000;

  static std::optional<BTree> open(const io::BlockIo& dev, Fork fork);
  std::optional<std::vector<uint8_t>> node(const io::BlockIo& dev, uint32_t n) const;
  void walk(const io::BlockIo& dev, bool plus, uint32_t id, size_t id_offset,
            const std::function<void(Bytes)>& visit) const;
  bool leaves_with(const io::BlockIo& dev, const std::function<void(Bytes)>& visit,
                   const std::function<bool(uint64_t)>& progress) const;
  void leaves(const io::BlockIo& dev, const std::function<void(Bytes)>& visit) const {
    leaves_with(dev, visit, [](uint64_t) { return true; });
  }
  bool each_node(const io::BlockIo& dev, const std::function<bool(uint32_t)>& want,
                 const std::function<void(uint32_t, Bytes)>& visit, ProgressState& progress) const;
  bool free_leaves(const io::BlockIo& dev, const std::function<void(Bytes)>& visit, ProgressState& progress) const;
  // True when the allocation map marks node n in use (false beyond the map).
  bool in_use(uint32_t n) const {
    return n / 8 < map.size() && (map[n / 8] >> (7 - n % 8)) & 1;
  }

  Fork fork;
  std::vector<uint8_t> map;
  uint64_t node_size = 0;
  uint32_t root = 0;
  uint32_t first_leaf = 0;
  uint32_t total_nodes = 0;
};

// The child pointer of an index record.
uint32_t child_of(Bytes rec, bool plus);

struct ExtentDesc {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const ExtentDesc&) const = default;
};
using ExtentList = std::vector<ExtentDesc>;

// A fork as stored.
struct RawFork {
  ExtentList extents;
  uint64_t size = 0;
  uint32_t blocks = 0;
};

ExtentList plus_exts(Bytes b);
ExtentList hfs_exts(Bytes b);
RawFork plus_fork(Bytes b);

struct ExtRecord {
  uint32_t file_id = 0;
  uint8_t fork_type = 0;
  uint32_t start = 0;
  ExtentList extents;
};
std::optional<ExtRecord> parse_ext(bool plus, Bytes rec);

struct PairHash {
  size_t operator()(const std::pair<uint32_t, uint8_t>& k) const {
    return std::hash<uint64_t>()((uint64_t(k.first) << 8) | k.second);
  }
};
// (file id, fork type) -> (start block, extents) in the order found.
using OverflowMap =
    std::unordered_map<std::pair<uint32_t, uint8_t>, std::vector<std::pair<uint32_t, ExtentList>>, PairHash>;

OverflowMap load_overflow(const io::BlockIo& dev, const BTree& tree, bool plus);
Fork mk_fork(uint64_t base, uint64_t block_size, std::span<const OverflowMap* const> maps, uint32_t file_id,
             uint8_t fork_type, const RawFork& raw);

struct Key {
  std::string name;
  uint32_t parent = 0;
  size_t data = 0;  // where the record data starts
};
std::optional<Key> parse_key(bool plus, Bytes rec);

// A parsed catalog folder or file record.
struct Rec {
  std::string name;
  uint32_t parent = 0;
  uint32_t id = 0;
  bool folder = false;
  uint16_t flags = 0;
  uint32_t create = 0, modify = 0, access = 0;
  uint16_t mode = 0;
  uint32_t special = 0;
  uint8_t owner_flags = 0;
  uint32_t file_type = 0, creator = 0;
  RawFork data, rsrc;
  size_t len = 0;
};
std::optional<Rec> parse_cat(bool plus, uint64_t block_size, Bytes rec);
std::optional<std::pair<uint32_t, std::string>> parse_thread(bool plus, Bytes rec);
// The bytes a thread record occupies (0 when the bytes are not one).
size_t thread_len(bool plus, Bytes rec);
// The record type after the key (0 when it is not there).
uint16_t cat_type(bool plus, Bytes rec);

struct AttrInline {
  std::vector<uint8_t> bytes;
};
struct AttrExtents {
  uint32_t start = 0;
  ExtentList extents;
};
using AttrVal = std::variant<AttrInline, RawFork, AttrExtents>;
struct AttrRecord {
  std::string name;
  uint32_t file_id = 0;
  AttrVal value;
};
std::optional<AttrRecord> parse_attr(Bytes rec);

// Finds a tree's header node and its nodes on the disk; the fork maps node
// numbers to where they were found.
std::optional<Fork> reconstruct_tree(const io::BlockIo& dev, uint64_t base, uint64_t block_size, uint64_t end,
                                     uint16_t max_key);

// HFS dates: plus volumes count in UTC, classic HFS in local time.
std::optional<Time> hfs_time(bool plus, uint32_t stored);

struct Deleted {
  std::vector<Rec> orphans;
  std::unordered_map<uint32_t, std::vector<Rec>> by_parent;
  OverflowMap extents;
  std::unordered_map<uint32_t, std::vector<std::pair<std::string, AttrVal>>> attrs;
};

struct Decmpfs {
  std::vector<uint8_t> payload;
  uint64_t size = 0;
  uint32_t type = 0;
};

// What reading an entry needs.
struct Cached {
  Fork data, rsrc;
  std::optional<Decmpfs> decmpfs;
  uint32_t id = 0;
  bool deleted = false;
};

struct Metafile {
  std::string name;
  uint64_t id = 0;
  Fork fork;
};

class Hfs final : public FileSystem {
 public:
  // Live entries can be found again in the catalog, so their cache is
  // emptied when it reaches this many; deleted and special entries (found
  // only through the listing that produced them) are kept.
  size_t live_cache_limit = 65536;

  FsKind kind() const override { return recognized.kind; }
  std::string label() const override { return label_; }
  std::vector<props::PropGroup> props() const override;
  FileId root() const override { return 2; }
  Result<std::vector<FileEntry>> list(FileId folder) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return io_; }
  uint32_t block_size() const override { return block_size_; }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  Result<size_t> read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                             std::span<uint8_t> buffer) override;
  Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> xattrs(const FileEntry& entry) override;
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::vector<FileEntry> metafiles() override;
  std::optional<std::vector<Run>> free_extents() override;

  // Volume fields, fixed once opened.
  Recognized recognized;
  std::string label_;
  std::optional<BTree> catalog;
  Fork alloc;
  std::vector<Metafile> metas;
  std::optional<BTree> extents;
  std::optional<BTree> attributes;
  std::optional<Fork> journal;
  io::Device io_;
  OverflowMap overflow;
  uint64_t base = 0;
  uint32_t block_size_ = 0;
  uint64_t total_blocks = 0;
  bool plus = false;

  // File side.
  FileEntry entry(const Rec& rec, bool deleted);
  Result<Cached> cached(const FileEntry& entry);
  std::optional<std::pair<uint32_t, std::string>> thread(uint32_t id) const;
  std::pair<std::vector<Rec>, bool> children(uint32_t folder) const;
  std::map<std::string, Rec> private_folder(const std::string& name) const;
  std::vector<std::pair<std::string, AttrVal>> attr_recs(uint32_t id) const;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> attr_values(uint32_t id, bool deleted);
  Deleted scan_deleted(const Progress& progress) const;
  const Deleted& deleted_with(const Progress& progress);
  const Deleted& deleted() { return deleted_with(Progress{}); }
  Result<size_t> decompress(const Cached& c, uint64_t entry_id, uint64_t offset, std::span<uint8_t> buffer);

 private:
  void store(uint64_t id, Cached c);
  const std::map<std::string, Rec>& private_files();
  const std::map<std::string, Rec>& private_dirs();

  std::mutex cache_mu_;
  std::unordered_map<uint64_t, Cached> live_cache_;
  std::unordered_map<uint64_t, Cached> kept_cache_;  // deleted and special entries

  struct Chunk {
    uint64_t file = 0;
    uint64_t index = 0;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::mutex chunk_mu_;
  std::optional<Chunk> last_chunk_;

  std::once_flag deleted_once_;
  Deleted deleted_;
  std::once_flag files_once_, dirs_once_;
  std::map<std::string, Rec> private_files_, private_dirs_;
};

Result<std::unique_ptr<FileSystem>> open_volume(io::Device device);

}  // namespace quorlin::fs::hfs
