// File records: standard information, data extents, resident data, named
// streams and reparse points; the file data of a listed entry and reading
// a file or stream.
#include <algorithm>

#include "quorlin/arith.hpp"
#include "quorlin/fs/refs/internal.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::refs {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

constexpr uint32_t kTagSymlink = 0xA000000C;
constexpr uint32_t kTagMount = 0xA0000003;

// The print name, else the substitute name, of a symbolic link or mount
// point; none when neither gives text.
std::optional<std::string> reparse_name(Bytes v) {
  if (v.size() < 20) return std::nullopt;
  uint64_t r = le32(v, 4);
  if (r < 8 || r + 12 > v.size()) return std::nullopt;
  uint32_t tag = le32(v, 12);
  uint64_t buf = tag == kTagSymlink ? 20 : tag == kTagMount ? 16 : 0;
  if (buf == 0 || r < 16) return std::nullopt;
  Bytes data = v.subspan(12, r);
  for (uint64_t at : {0x18u, 0x14u}) {
    uint64_t off = buf + le16(v, at), len = le16(v, at + 2);
    if (off + len > r) continue;
    std::string s = util::utf16le_str(data.subspan(off, len));
    if (!s.empty()) return s;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Resident> resident(Bytes v) {
  if (v.size() < 60) return std::nullopt;
  uint64_t len = le64(v, 0x20), alloc = le64(v, 0x30);
  if (alloc < len) return std::nullopt;
  if (alloc > v.size() - 60) return Resident{len, std::nullopt};
  return Resident{len, std::vector<uint8_t>(v.begin() + 0x3C, v.begin() + 0x3C + len)};
}

void fill_times(FileEntry& e, uint64_t created, uint64_t modified, uint64_t accessed) {
  e.created = from_filetime(created);
  e.modified = from_filetime(modified);
  e.accessed = from_filetime(accessed);
}

FileData Refs::parse_file(Bytes v, FileEntry& e, uint64_t k) const {
  FileData d;
  uint64_t size = 0;
  std::map<uint64_t, std::vector<Ext>> outside;      // key id → extents of a stream kept elsewhere
  std::vector<std::pair<size_t, uint64_t>> pending;  // (stream position, key id)
  if (v.size() >= 168 && le32(v, 0) == 0xA8) {
    fill_times(e, le64(v, 0x28), le64(v, 0x30), le64(v, 0x40));
    e.attributes = le32(v, 0x48);
    size = le64(v, v3_ ? 0x58 : 0x68);
  }
  for (const Rec& row : nested(v, k)) {
    if (row.raw) continue;
    Bytes key = kv_key(row.bytes), val = kv_value(row.bytes);
    if (key.size() < 12) continue;
    uint32_t word = le32(key, 8);
    uint16_t type = key.size() >= 14 ? le16(key, 12) : 0;
    bool flag8 = le16(row.bytes, 8) & 0x8;
    bool reparse = (word == 0x80000001 && type == 0xC0 && key.size() >= 14) || word == 0xC0;
    if (word == 0x80000002 && type == 0x80 && key.size() >= 16) {
      d.extents = extents(val, k);
    } else if (word == 0x80000002 && type == 0xB0 && key.size() > 16) {
      auto r = resident(val);
      if (!r) continue;
      Stream s;
      s.resident = std::move(r->data);
      s.size = r->size;
      if (!s.resident && val.size() >= 116) pending.push_back({d.streams.size(), le64(val, 0x3C)});
      d.streams.push_back({util::utf16le_str(key.subspan(16)), std::move(s)});
    } else if (word == 0x80000001 && type == 0x80 && key.size() == 16) {
      auto r = resident(val);
      if (r && r->data) {
        size = std::max(size, r->size);
        d.resident = std::move(r->data);
      }
    } else if (reparse) {
      if (!v3_ && flag8) continue;
      if (auto name = reparse_name(val)) e.link = std::move(name);
    } else if (word == 0x80 && (v3_ || flag8)) {
      d.extents = extents(val, k);
    } else if (word == 3 && key.size() >= 80) {
      outside[le64(key, 0x30)] = extents(val, k);
    }
  }
  for (const auto& [pos, id] : pending)
    if (auto it = outside.find(id); it != outside.end()) {
      d.streams[pos].second.extents = std::move(it->second);
      outside.erase(it);
    }
  d.size = size;
  e.size = size;
  e.runs.clear();
  for (const Ext& x : d.extents) e.runs.push_back({x.dev, x.len});
  e.streams.clear();
  for (const auto& [name, s] : d.streams) e.streams.push_back({name, s.size});
  return d;
}

std::vector<Ext> Refs::extents(Bytes v, uint64_t k) const {
  uint64_t total = dev_->size() / cluster_;
  std::vector<Ext> out;
  for (const Rec& row : nested(v, k)) {
    uint64_t m, t, c;
    if (!row.raw) {
      Bytes val = kv_value(row.bytes);
      if (val.size() < 24) continue;
      m = le64(val, 0), t = le64(val, 8), c = le64(val, 16);
    } else {
      if (row.bytes.size() < 24 || (row.bytes[9] & 0x2)) continue;
      c = le64(row.bytes, 0), m = le64(row.bytes, 12), t = le32(row.bytes, 20);
    }
    if (m > (uint64_t(1) << 40) || t < 1 || t > total) continue;
    auto p = translate(c, k);
    if (!p || *p > total || t > total - *p) continue;
    out.push_back({m * cluster_, *p * cluster_, t * cluster_});
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](const Ext& a, const Ext& b) { return a.file == b.file; }),
            out.end());
  return out;
}

std::optional<std::shared_ptr<const FileData>> Refs::cached(FileId id) {
  std::lock_guard lock(data_mu_);
  auto& map = id >= kMetaIdBase ? meta_data_ : file_data_;
  if (auto it = map.find(id); it != map.end()) return it->second;
  return std::nullopt;
}

Result<std::shared_ptr<const FileData>> Refs::data(const FileEntry& e) {
  if (auto d = cached(e.id)) return *d;
  if (e.id < kMetaIdBase) {
    auto listed = list(e.parent);
    if (!listed) return fail(listed.error());
  } else {
    meta();
  }
  if (auto d = cached(e.id)) return *d;
  return fail(ErrorKind::InvalidData, "file record not found");
}

Result<size_t> Refs::read_s(const Stream& d, uint64_t offset, std::span<uint8_t> buffer) const {
  if (offset >= d.size) return size_t(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), d.size - offset));
  if (d.resident) {
    const auto& r = *d.resident;
    for (size_t i = 0; i < n; ++i) buffer[i] = offset + i < r.size() ? r[offset + i] : 0;
    return n;
  }
  size_t done = 0;
  while (done < n) {
    uint64_t q = offset + done;
    auto it = std::upper_bound(d.extents.begin(), d.extents.end(), q, [](uint64_t pos, const Ext& x) { return pos < x.file; });
    size_t want = n - done;
    if (it != d.extents.begin()) {
      const Ext& x = *std::prev(it);
      uint64_t end = arith::sat_add(x.file, x.len);
      if (q < end) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(want, end - q));
        if (auto r = dev_->read_at(x.dev + (q - x.file), buffer.subspan(done, part)); !r) return fail(r.error());
        done += part;
        continue;
      }
    }
    size_t part = it == d.extents.end() ? want : static_cast<size_t>(std::min<uint64_t>(want, it->file - q));
    std::fill_n(buffer.begin() + done, part, 0);
    done += part;
  }
  return n;
}

Result<size_t> Refs::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buffer) {
  auto d = data(entry);
  if (!d) return fail(d.error());
  return read_s(**d, offset, buffer);
}

Result<size_t> Refs::read_stream(const FileEntry& entry, std::string_view stream, uint64_t offset,
                                 std::span<uint8_t> buffer) {
  auto d = data(entry);
  if (!d) return fail(d.error());
  for (const auto& [name, s] : (*d)->streams)
    if (name == stream) return read_s(s, offset, buffer);
  return fail(ErrorKind::NotFound, "no such stream");
}

}  // namespace quorlin::fs::refs
