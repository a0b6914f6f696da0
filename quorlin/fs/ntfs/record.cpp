// FILE records: update sequences, attributes, runlists, merged streams and
// the master file table itself.
#include <algorithm>
#include <cstring>

#include "quorlin/arith.hpp"
#include "quorlin/fs/ntfs/format.hpp"
#include "quorlin/util.hpp"

namespace quorlin::fs::ntfs {
namespace {

using namespace quorlin::bytes;

// A runlist may cover at most this many clusters in total.
constexpr uint64_t kMaxRunClusters = uint64_t(1) << 36;
// Counted on the vector being filled, so a base record and its extensions share this one limit.
constexpr size_t kMaxAttrs = 1024;
constexpr size_t kMaxExtensions = 256;
constexpr uint64_t kMaxAttrList = 0x100000;
constexpr size_t kListEntryMin = 26;

bool is_file_magic(Bytes b) { return b.size() >= 4 && std::memcmp(b.data(), "FILE", 4) == 0; }

// Little-endian; a width of 0 yields 0, and callers keep `n` at 8 or less.
uint64_t read_uint(Bytes b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(b[off + i]) << (8 * i);
  return v;
}

int64_t read_sint(Bytes b, size_t off, size_t n) {
  uint64_t v = read_uint(b, off, n);
  // Copies the sign bit upward: the single byte 0xF0 becomes -16. Width 8 is left out because it
  // is already full and a shift by 64 would be undefined.
  if (n > 0 && n < 8 && (b[off + n - 1] & 0x80)) v |= ~uint64_t(0) << (8 * n);
  return static_cast<int64_t>(v);
}

std::optional<Attr> nonresident_attr(Bytes a, uint64_t cluster_count) {
  Attr at;
  at.start_vcn = le64(a, 0x10);
  at.compression_unit = u8(a, 0x22);
  at.alloc_size = le64(a, 0x28);
  at.size = le64(a, 0x30);
  at.init_size = le64(a, 0x38);
  uint16_t r = le16(a, 0x20);
  // A runlist offset inside the 64-byte header or past the attribute leaves the runs empty, but
  // the attribute and its sizes are kept.
  if (r >= 64 && r <= a.size()) at.runs = parse_runs(a.subspan(r), cluster_count);
  return at;
}

std::optional<Attr> resident_attr(Bytes a) {
  uint32_t v = le32(a, 0x10);
  uint16_t o = le16(a, 0x14);
  // Widened to 64 bits so that a huge value length cannot wrap past the check.
  if (uint64_t(o) + v > a.size()) return std::nullopt;
  Attr at;
  at.resident = std::vector<uint8_t>(a.begin() + o, a.begin() + o + v);
  at.size = at.init_size = v;
  return at;
}

// Record numbers named by an attribute list, first appearance first, the
// record itself left out.
std::vector<uint64_t> list_records(Bytes list, uint64_t self) {
  std::vector<uint64_t> out;
  if (list.size() < kListEntryMin) return out;
  size_t pos = 0;
  while (out.size() < kMaxExtensions) {
    uint16_t e = le16(list, pos + 4);
    // The minimum entry length covers the reference read at +16 and guarantees that the walk
    // advances.
    if (e < kListEntryMin || pos + e > list.size()) break;
    uint64_t n = le48(list, pos + 16);
    if (n != self && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    pos += e;
    if (list.size() - pos < kListEntryMin) break;
  }
  return out;
}

// The bytes of a record's attribute list (at most 1 MiB), or none when a
// non-resident list cannot be read.
std::optional<std::vector<uint8_t>> attr_list_bytes(const io::BlockIo& dev, const Stream& s, uint64_t cluster_size) {
  if (s.resident) return *s.resident;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(s.size, kMaxAttrList)), 0);
  if (!read_runs(dev, s.runs, cluster_size, 0, buf)) return std::nullopt;
  return buf;
}

// Appends the attributes of the listed extension records of `number`.
void add_extensions(const Mft& mft, const io::BlockIo& dev, uint64_t number, Bytes list, std::vector<Attr>& attrs) {
  for (uint64_t n : list_records(list, number)) {
    auto raw = mft.raw(dev, n);
    if (!raw || !is_file_magic(*raw) || !apply_fixups(*raw)) continue;
    // An extension must name `number` as its base. A stale list entry whose record now belongs to
    // another file is skipped, so foreign attributes are not merged in.
    if (le48(*raw, 0x20) != number) continue;
    parse_attrs(*raw, mft.boot.cluster_count(), attrs);
  }
}

uint64_t runs_bytes(const RunList& runs, uint64_t cluster_size) {
  uint64_t clusters = 0;
  for (const auto& r : runs) clusters = arith::sat_add(clusters, r.length);
  return arith::sat_mul(clusters, cluster_size);
}

}  // namespace

// `n` counts the check value plus one saved pair for each 512-byte stride, so a 1024-byte block
// has n = 3 and is patched at offsets 510 and 1022. A mismatch in a later stride returns false
// with earlier strides already restored, so the block must be dropped on failure.
bool apply_fixups(std::span<uint8_t> b) {
  if (b.size() < 8) return false;
  uint16_t n = le16(b, 6);
  if (n < 2) return false;
  uint16_t off = le16(b, 4);
  if (uint64_t(off) + 2 * uint64_t(n) > b.size()) return false;
  if (uint64_t(n - 1) * 512 > b.size()) return false;
  uint16_t check = le16(b, off);
  for (uint64_t i = 0; i + 1 < n; ++i) {
    uint64_t at = i * 512 + 510;
    if (le16(b, at) != check) return false;
    b[at] = b[off + 2 + 2 * i];
    b[at + 1] = b[off + 3 + 2 * i];
  }
  return true;
}

std::optional<Record> parse_record(std::span<uint8_t> block, const Boot& boot) {
  // Fixups must be undone before attributes are parsed, since an attribute may span the last two
  // bytes of a stride. The caller's block is changed by this.
  if (block.size() < 48 || !is_file_magic(block) || !apply_fixups(block)) return std::nullopt;
  Record r;
  parse_attrs(block, boot.cluster_count(), r.attrs);
  r.base = le48(block, 0x20);
  r.seq = le16(block, 0x10);
  r.in_use = block[0x16] & 1;
  r.is_dir = block[0x16] & 2;
  return r;
}

// Appends to `attrs`, which lets extension records add to their base's list. A broken length ends
// the walk and keeps what was already found, while an attribute whose own content is malformed is
// skipped and the walk goes on.
void parse_attrs(Bytes b, uint64_t cluster_count, std::vector<Attr>& attrs) {
  if (b.size() < 24) return;
  uint64_t pos = le16(b, 0x14);
  if (pos + 24 > b.size()) return;
  for (;;) {
    if (attrs.size() >= kMaxAttrs) return;
    uint32_t type = le32(b, pos);
    if (type == 0 || type == 0xFFFFFFFF) return;
    uint32_t len = le32(b, pos + 4);
    if (len < 24 || pos + len > b.size()) return;
    Bytes a = b.subspan(pos, len);
    // The non-resident header is read up to offset 64, beyond the 24 bytes guaranteed so far.
    std::optional<Attr> at = u8(a, 8) ? (len < 64 ? std::nullopt : nonresident_attr(a, cluster_count))
                                      : resident_attr(a);
    if (at) {
      uint8_t nl = u8(a, 9);
      uint16_t no = le16(a, 0x0A);
      if (nl != 0 && uint64_t(no) + 2 * uint64_t(nl) <= len) at->name = util::utf16le_str(a.subspan(no, 2 * nl));
      at->type_code = type;
      at->flags = le16(a, 0x0C);
      attrs.push_back(std::move(*at));
    }
    pos += len;
    if (pos + 24 > b.size()) return;
  }
}

// Each run has a header byte whose low nibble is the width of the length and whose high nibble is
// the width of the signed cluster delta. The bytes 21 10 00 04 give 16 clusters at 1024; 11 08 F0
// then gives 8 clusters at 1024 - 16 = 1008, and 00 ends the list. A bad run stops parsing, and
// the runs before it are returned.
RunList parse_runs(Bytes b, uint64_t cluster_count) {
  RunList runs;
  size_t p = 0;
  uint64_t total = 0, mapped = 0;
  uint64_t cur = 0;  // signed start cluster kept as two's complement so that sums wrap
  while (p < b.size()) {
    uint8_t h = b[p];
    size_t lsz = h & 15, osz = h >> 4;
    if (h > 0x8F || lsz == 0 || lsz > 8) break;
    if (1 + lsz + osz > b.size() - p) break;
    uint64_t length = read_uint(b, p + 1, lsz);
    int64_t delta = read_sint(b, p + 1 + lsz, osz);
    p += 1 + lsz + osz;
    if (length == 0) break;
    total = arith::sat_add(total, length);
    if (total > kMaxRunClusters) break;
    // No delta bytes means a hole. It leaves `cur` alone, so the next delta is relative to the
    // last mapped run, and it counts toward `total` but not `mapped`.
    if (osz == 0) {
      runs.push_back({std::nullopt, length});
      continue;
    }
    mapped = arith::sat_add(mapped, length);
    cur += static_cast<uint64_t>(delta);
    // Besides checking the place of each run, this limits the mapped sum to the volume's size, so
    // a list cannot repeat the same clusters endlessly.
    if (static_cast<int64_t>(cur) < 0 || arith::sat_add(cur, length) > cluster_count || mapped > cluster_count) break;
    runs.push_back({cur, length});
  }
  return runs;
}

std::optional<Stream> stream(std::span<const Attr> attrs, uint32_t type, std::string_view name,
                             uint64_t cluster_size) {
  std::vector<const Attr*> sel;
  for (const auto& a : attrs)
    if (a.type_code == type && a.name == name) sel.push_back(&a);
  if (sel.empty()) return std::nullopt;
  // Pieces may come from several records in any order. Sorting by start cluster lets the runs be
  // joined end to end, and the sizes are taken from the lowest piece.
  std::stable_sort(sel.begin(), sel.end(), [](const Attr* x, const Attr* y) { return x->start_vcn < y->start_vcn; });
  const Attr& first = *sel.front();
  Stream s;
  if (first.resident) {
    s.resident = first.resident;
    s.size = s.init_size = first.resident->size();
    return s;
  }
  for (const Attr* a : sel) s.runs.insert(s.runs.end(), a->runs.begin(), a->runs.end());
  // Hand-written or damaged records may leave the allocated size 0; the
  // clusters of the runs still bound the stream then.
  s.size = first.alloc_size != 0 ? std::min(first.size, first.alloc_size) : first.size;
  if (cluster_size != 0) {
    uint64_t span = 0;
    for (const auto& r : s.runs) span = arith::sat_add(span, r.length);
    s.size = std::min(s.size, arith::sat_mul(span, cluster_size));
  }
  s.init_size = std::min(first.init_size, s.size);
  // The field is a power of two: 3 gives 8 clusters. It is capped at 16 clusters, and 0 also
  // yields 16.
  s.unit_clusters = first.compression_unit ? uint64_t(1) << std::min<uint8_t>(first.compression_unit, 4) : 16;
  s.compressed = first.flags & 1;
  return s;
}

// With 4096-byte clusters and runs of 2 and 3 clusters, offset 10000 skips the first run, which
// ends at 8192, and starts 1808 bytes into the second. On a device error the buffer may be partly
// filled.
Result<void> read_runs(const io::BlockIo& dev, std::span<const ClusterRun> runs, uint64_t cs, uint64_t offset,
                       std::span<uint8_t> buf) {
  size_t filled = 0;
  uint64_t start = 0;
  for (const auto& r : runs) {
    if (filled == buf.size()) break;
    uint64_t len = arith::sat_mul(r.length, cs);
    uint64_t end = arith::sat_add(start, len);
    uint64_t want = offset + filled;
    if (end > want) {
      // Cannot go negative: earlier runs either ended at or before `want` or were copied up to
      // their end.
      uint64_t into = want - start;
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - filled, end - want));
      auto piece = buf.subspan(filled, n);
      if (r.lcn) {
        auto rd = dev.read_at(arith::sat_add(arith::sat_mul(*r.lcn, cs), into), piece);
        if (!rd) return rd;
      } else {
        std::fill(piece.begin(), piece.end(), uint8_t(0));
      }
      filled += n;
    }
    start = end;
    // A saturated start leaves no representable offset for further runs.
    if (start == UINT64_MAX) break;
  }
  std::fill(buf.begin() + filled, buf.end(), uint8_t(0));
  return {};
}

// Record 0 describes the table that contains it, so it is read straight from the boot sector's
// cluster; the runs found there then serve to locate the rest.
std::optional<Mft> Mft::load(const io::BlockIo& dev, const Boot& boot) {
  uint64_t cs = boot.cluster_size();
  auto raw = dev.read_vec(arith::sat_mul(boot.mft_lcn, cs), boot.record_size);
  if (!raw) return std::nullopt;
  auto rec = parse_record(*raw, boot);
  if (!rec) return std::nullopt;
  Mft mft;
  mft.boot = boot;
  auto data = stream(rec->attrs, kData, "");
  // A fragmented $MFT keeps the rest of its runlist in extension records
  // named by record 0's attribute list; they are followed so that no record
  // past the first fragment is lost. The extension records are read through
  // the runs known so far (when record 0 holds no data piece at all, through
  // its first 16 records at the MFT's start), again while that uncovers
  // more runs.
  if (auto list = stream(rec->attrs, kAttrList, "")) {
    auto bytes = attr_list_bytes(dev, *list, cs);
    // For 1024-byte records and 4096-byte clusters the fallback run is 4 clusters long.
    mft.runs = data ? data->runs : RunList{{boot.mft_lcn, arith::div_ceil<uint64_t>(16 * boot.record_size, cs)}};
    for (int pass = 0; bytes && pass < 8; ++pass) {
      // Must be set before add_extensions, because raw() refuses numbers beyond the record count
      // derived from this size.
      mft.size = std::min(runs_bytes(mft.runs, cs), dev.size());
      // Starts from record 0's own attributes on each pass, so extension pieces found earlier are
      // not added twice.
      std::vector<Attr> attrs = rec->attrs;
      add_extensions(mft, dev, 0, *bytes, attrs);
      auto merged = stream(attrs, kData, "");
      // Unchanged runs mean that another pass would find nothing new. Without any data piece,
      // `data` becomes empty and the load fails below.
      if (!merged || merged->runs == mft.runs) {
        data = merged;
        break;
      }
      data = merged;
      mft.runs = merged->runs;
    }
  }
  if (!data || data->runs.empty() || data->resident) return std::nullopt;
  mft.runs = data->runs;
  // The smallest of mapped space, declared size and device size sets the record count, so none of
  // the three can be exceeded.
  mft.size = std::min({runs_bytes(mft.runs, cs), data->size, dev.size()});
  return mft;
}

std::optional<std::vector<uint8_t>> Mft::raw(const io::BlockIo& dev, uint64_t number) const {
  if (number >= record_count()) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(boot.record_size), 0);
  if (!read_runs(dev, runs, boot.cluster_size(), number * boot.record_size, buf)) return std::nullopt;
  return buf;
}

std::optional<Record> Mft::record(const io::BlockIo& dev, uint64_t number) const {
  auto raw_bytes = raw(dev, number);
  if (!raw_bytes) return std::nullopt;
  auto rec = parse_record(*raw_bytes, boot);
  if (!rec) return std::nullopt;
  auto list = stream(rec->attrs, kAttrList, "");
  if (!list) return rec;
  auto bytes = attr_list_bytes(dev, *list, boot.cluster_size());
  // An unreadable list fails the whole record instead of passing off a partial set of attributes
  // as complete.
  if (!bytes) return std::nullopt;
  // Only the base's own list is followed; lists inside extension records are not expanded.
  add_extensions(*this, dev, number, *bytes, rec->attrs);
  return rec;
}

// Reads record 3. The label and version are looked up separately, so either may be absent without
// affecting the other.
std::pair<std::string, std::optional<Version>> Mft::volume_info(const io::BlockIo& dev) const {
  auto rec = record(dev, 3);
  if (!rec) return {"", std::nullopt};
  std::string label;
  if (auto s = stream(rec->attrs, kVolumeName, ""); s && s->resident) label = util::utf16le_str(*s->resident);
  std::optional<Version> version;
  // The version is the bytes at 8 and 9, hence the minimum of 10.
  if (auto s = stream(rec->attrs, kVolumeInfo, ""); s && s->resident && s->resident->size() >= 10)
    version = Version{(*s->resident)[8], (*s->resident)[9]};
  return {label, version};
}

}  // namespace quorlin::fs::ntfs
