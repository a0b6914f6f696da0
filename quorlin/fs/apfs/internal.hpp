// Types shared by the APFS reader's sources only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/crypto.hpp"
#include "quorlin/fs/apfs.hpp"

namespace quorlin::fs::apfs {

using bytes::Bytes;
using Block = std::shared_ptr<const std::vector<uint8_t>>;
using Record = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;
using Key = std::shared_ptr<const crypto::Xts>;

inline constexpr uint64_t kAll = UINT64_MAX;
inline constexpr uint32_t kMaxDepth = 12;
inline constexpr size_t kMaxRecords = 0x100000;
inline constexpr uint64_t kDataLimit = 67108864;  // 64 MiB

// Object types (low 16 bits of the header's type).
enum : uint16_t {
  kTypeNxsb = 1,
  kTypeBtree = 2,
  kTypeNode = 3,
  kTypeSpaceman = 5,
  kTypeCib = 7,
  kTypeCab = 8,
  kTypeOmap = 11,
  kTypeCheckpointMap = 12,
  kTypeApsb = 13,
  kTypeContainerKeybag = 0x7973,
  kTypeVolumeKeybag = 0x6373,
};

// The APFS form of Fletcher-64 over bytes 8.. of a block, checked against
// the value at byte 0.
bool checksum_ok(Bytes block);
// The checksum to store at byte 0 (for test generators as well).
uint64_t fletcher64(Bytes from8);

// Hashes u64 keys with a per-process random seed, so that addresses chosen
// by a hostile image cannot force collisions.
struct SeededHash {
  size_t operator()(uint64_t v) const;
};
using BlockSet = std::unordered_set<uint64_t, SeededHash>;

// Verified metadata blocks by requested address, emptied wholesale when it
// reaches its count or byte limit.
struct BlockCache {
  static constexpr size_t kMaxBlocks = 16384;
  static constexpr uint64_t kMaxBytes = 64ull << 20;
  std::mutex mutex;
  std::unordered_map<uint64_t, Block, SeededHash> map;
  uint64_t bytes = 0;
};

// How to reach the nodes of one B-tree.
struct Ctx {
  std::optional<uint64_t> omap_root;
  uint64_t omap_xid = kAll;
  uint64_t root = 0;
  uint64_t xid = kAll;
  Key key;
  bool plain_keys = true;
};

// A parsed B-tree node: views into its block.
struct Node {
  std::vector<std::pair<Bytes, Bytes>> entries;
  bool leaf = false;
};
std::optional<Node> parse_node(Bytes block);

using LeafFn = std::function<bool(Bytes key, Bytes value)>;

struct KeybagEntry {
  std::array<uint8_t, 16> uuid{};
  uint16_t tag = 0;
  std::vector<uint8_t> data;
};

// The block reader, built afresh wherever it is needed.
struct Rd {
  std::optional<uint64_t> tier2;
  const io::BlockIo* device = nullptr;
  BlockCache* cache = nullptr;
  uint64_t block_size = 4096;
  uint64_t block_count = 0;

  // The device block of an address (second-tier addresses need a base).
  std::optional<uint64_t> translate(uint64_t b) const;
  Block obj(uint64_t b, const crypto::Xts* key = nullptr) const;
  Block typed(uint64_t b, uint16_t type) const;
  std::optional<uint64_t> omap_tree(uint64_t omap) const;
  std::optional<std::pair<uint64_t, bool>> omap_lookup(uint64_t root, uint64_t oid, uint64_t xid,
                                                       uint64_t omap_xid) const;
  bool walk(const Ctx& ctx, uint64_t id, uint32_t depth, bool filter, uint64_t wanted, BlockSet& visited,
            const LeafFn& fn) const;
  std::vector<uint64_t> tree_blocks(uint64_t root) const;
  std::vector<Record> records(const Ctx& ctx, uint64_t id) const;

  std::optional<std::pair<uint64_t, Block>> vsb(Bytes sb, uint32_t index) const;
  std::optional<Ctx> ctx(Bytes vsb, uint64_t xid, Key key) const;
  std::optional<std::vector<KeybagEntry>> keybag(uint64_t first, uint64_t count, std::span<const uint8_t> key,
                                                 uint16_t type) const;
};

// A physical tree read whole at any transaction.
Ctx physical_ctx(uint64_t root);

// The unlock of one volume with a password: the volume's XTS key or none.
Key unlock(const Rd& rd, Bytes nxsb, Bytes vsb, std::span<const uint8_t> password);

// One row of the container root: a live volume or one of its snapshots.
struct Vol {
  std::optional<Ctx> ctx;
  std::optional<Ctx> fext;
  std::string name;
  std::string uuid;
  std::vector<Ctx> older;
  Block sb;
  Key key;
  uint64_t addr = 0;
  bool encrypted = false;
  bool snapshot = false;

  bool locked() const { return encrypted && !key; }
};

struct Meta {
  std::optional<uint64_t> tier2;
  std::string uuid;
  Block sb;
  std::vector<Vol> rows;
  std::optional<std::vector<uint8_t>> spaceman;
  uint64_t blocks = 0;
  uint64_t dev_blocks = 0;
  uint32_t block_size = 0;

  std::vector<props::PropGroup> props() const;
};

std::optional<Meta> load(const io::BlockIo& device, std::optional<std::span<const uint8_t>> password);

struct Inode {
  std::optional<std::string> name;
  uint64_t parent = 0;
  uint64_t private_id = 0;
  uint64_t created = 0;
  uint64_t modified = 0;
  uint64_t accessed = 0;
  uint64_t size = 0;
  uint32_t flags = 0;
  uint16_t mode = 0;
};
std::optional<Inode> inode(const std::vector<Record>& records);

// Where an attribute's or a file's bytes are: inline or a data stream.
struct Data {
  std::vector<uint8_t> inline_bytes;
  std::optional<uint64_t> stream;  // object id
  uint64_t stream_size = 0;
  uint64_t size() const { return stream ? stream_size : inline_bytes.size(); }
};
std::vector<std::pair<std::string, Data>> xattrs_of(const std::vector<Record>& records);

struct FileExtent {
  uint64_t logical = 0;
  uint64_t length = 0;
  uint64_t physical = 0;
  uint64_t crypto = 0;
  auto operator<=>(const FileExtent&) const = default;
};

struct Decmpfs {
  uint64_t size = 0;
  uint32_t type = 0;
  std::vector<uint8_t> header;
};

// A chunk of the main device: first block, block count, free count, bitmap.
struct Chunk {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t free = 0;
  uint64_t bitmap = 0;
};

// The record type of a key (top 4 bits of its first u64) and its object id.
inline uint8_t key_type(Bytes key) { return uint8_t(bytes::le64(key, 0) >> 60); }
inline uint64_t key_oid(Bytes key) { return bytes::le64(key, 0) & 0x0FFF'FFFF'FFFF'FFFFull; }

class Apfs final : public FileSystem {
 public:
  Apfs(Meta meta, io::Device io) : meta_(std::move(meta)), io_(std::move(io)) {}

  FsKind kind() const override { return FsKind::Apfs; }
  std::string label() const override { return meta_.rows.empty() ? std::string() : meta_.rows[0].name; }
  std::vector<props::PropGroup> props() const override { return meta_.props(); }
  FileId root() const override { return 0; }
  Result<std::vector<FileEntry>> list(FileId folder) override;
  Result<size_t> read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) override;
  io::Device io() const override { return io_; }
  uint32_t block_size() const override { return meta_.block_size; }
  std::optional<std::pair<uint64_t, uint64_t>> usage() override;
  Result<size_t> read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                             std::span<uint8_t> buffer) override;
  Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> xattrs(const FileEntry& entry) override;
  std::vector<FileEntry> orphans(const Progress& progress) override;
  std::vector<FileEntry> metafiles() override;
  std::optional<std::vector<Run>> free_extents() override;

  const Meta& meta() const { return meta_; }
  Rd rd() const;

  std::vector<Record> recs(size_t row, uint8_t c, uint64_t id) const;
  std::optional<FileEntry> entry(size_t row, uint8_t c, uint64_t id, std::optional<std::string> name,
                                 std::optional<FileId> parent) const;
  std::vector<FileExtent> extents(size_t row, uint8_t c, uint64_t id) const;
  Result<size_t> read_data(size_t row, uint8_t c, const Data& data, uint64_t offset, std::span<uint8_t> buffer) const;
  Result<std::vector<uint8_t>> data_vec(size_t row, uint8_t c, const Data& data) const;
  std::optional<Decmpfs> decmpfs(size_t row, uint8_t c, const std::vector<std::pair<std::string, Data>>& attrs) const;
  std::vector<Chunk> chunks() const;

 private:
  Result<size_t> read_compressed(size_t row, uint8_t c, const std::vector<Record>& records, uint64_t offset,
                                 std::span<uint8_t> buffer) const;
  Result<size_t> read_meta(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) const;
  std::optional<std::vector<Run>> device_pass(int d) const;
  std::vector<std::map<uint64_t, std::vector<Record>>> scan_raw(BlockSet& visited, const Progress& progress) const;

  Meta meta_;
  io::Device io_;
  mutable BlockCache cache_;
  // The raw scan of free space, built once by the first orphans call that
  // reaches it; readers look only once `raw_ready_` is set.
  std::mutex raw_build_;
  std::atomic<bool> raw_ready_{false};
  std::vector<std::map<uint64_t, std::vector<Record>>> raw_;
};

// Reads the internal pool's bitmaps: its free byte runs, or none.
std::optional<std::vector<Run>> ip_free(Bytes spaceman, Bytes nxsb, const Rd& rd);

}  // namespace quorlin::fs::apfs
