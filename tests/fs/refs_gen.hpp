// A generator of small ReFS volumes in both on-disk generations (1.x with
// 16 KiB metadata blocks, 3.x with cluster-addressed pages and container
// tables), for the structures no Linux tool writes: folders with many
// entries in multi-level trees, resident and extent-mapped files with
// holes, named streams kept inside and outside their headers, symbolic
// links, folder links into another object's table, deleted rows in the key
// index, in node slack and below deleted inner rows, a stale second
// checkpoint, allocator bitmaps, and damaged pages. Written from the
// published byte layouts of the boot sector, superblock, checkpoints,
// pages, nodes and rows; it computes its own checksums and its own
// expectation of used and free clusters, so it does not lean on the reader
// it tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/checksum.hpp"

namespace quorlin::tests::refsgen {

using bytes::put_le16;
using bytes::put_le32;
using bytes::put_le64;
using Buf = std::vector<uint8_t>;

inline constexpr uint64_t kRoot = 0x600;
inline constexpr uint64_t kDocs = 0x701;
inline constexpr uint64_t kEmpty = 0x702;
inline constexpr uint64_t kLinkStore = 0x720;
inline constexpr uint64_t kLostDir = 0x7F0;   // only in a deleted object-table row
inline constexpr uint64_t kStaleDir = 0x7F8;  // only in the second checkpoint
inline constexpr uint64_t kFt = 132'500'000'000'000'000ull;

inline size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// UTF-8 (code points of the Basic Multilingual Plane) to UTF-16LE.
inline Buf utf16(const std::string& s) {
  Buf b;
  for (size_t i = 0; i < s.size();) {
    uint32_t c = uint8_t(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
    if (n == 2) c = (c & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F);
    if (n == 3) c = (c & 0x0F) << 12 | (uint8_t(s[i + 1]) & 0x3F) << 6 | (uint8_t(s[i + 2]) & 0x3F);
    i += n;
    b.push_back(uint8_t(c));
    b.push_back(uint8_t(c >> 8));
  }
  return b;
}
inline Buf le64s(std::initializer_list<uint64_t> v) {
  Buf b(8 * v.size());
  size_t i = 0;
  for (uint64_t x : v) put_le64(b, 8 * i++, x);
  return b;
}
inline Buf pattern(size_t n, uint32_t seed) {
  Buf b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x >> 24);
  }
  return b;
}

// One row: 16-byte header, key at 16, value after the key.
struct Row {
  Buf bytes;
  bool slack = false;  // left in the node's free space, not in its key index
};
inline Row row(const Buf& key, const Buf& val, uint16_t flags = 0) {
  size_t voff = 16 + align8(key.size());
  Buf r(align8(voff + val.size()));
  put_le32(r, 0, uint32_t(r.size()));
  put_le16(r, 4, 16);
  put_le16(r, 6, uint16_t(key.size()));
  put_le16(r, 8, flags);
  put_le16(r, 10, uint16_t(voff));
  put_le32(r, 12, uint32_t(val.size()));
  std::copy(key.begin(), key.end(), r.begin() + 16);
  std::copy(val.begin(), val.end(), r.begin() + voff);
  return {r};
}

// A container-table row (3.x): its value starts where its key does and
// names the container, its first physical cluster and its clusters.
inline Row container_row(uint64_t index, uint64_t phys, uint64_t count) {
  Buf r(16 + 96);
  put_le32(r, 0, uint32_t(r.size()));
  put_le16(r, 4, 16);
  put_le16(r, 6, 16);
  put_le16(r, 10, 16);
  put_le32(r, 12, 96);
  put_le64(r, 16 + 0, index);
  put_le32(r, 16 + 12, 1);
  put_le64(r, 16 + 24, count);
  put_le64(r, 16 + 80, phys);
  put_le64(r, 16 + 88, count);
  return {r};
}

// A node: optional root area (its first u32 is the index header's offset),
// a 40-byte index header, the rows back to back, then the key index.
inline Buf node(const std::vector<Row>& rows, bool inner, const Buf& root_area = {}, size_t length = 0,
                uint8_t extra_flags = 0) {
  size_t b = root_area.empty() ? 8 : root_area.size();
  Buf n(b + 40);
  std::copy(root_area.begin(), root_area.end(), n.begin());
  put_le32(n, 0, uint32_t(b));
  std::vector<uint32_t> index;
  for (const Row& r : rows) {
    if (!r.slack) index.push_back(uint32_t(n.size() - b));
    n.insert(n.end(), r.bytes.begin(), r.bytes.end());
  }
  n.resize(n.size() + 16);  // a gap of zeros ends the slack rows
  size_t o = n.size() - b;
  n.resize(n.size() + 4 * index.size());
  for (size_t i = 0; i < index.size(); ++i) put_le32(n, b + o + 4 * i, index[i]);
  put_le32(n, b, 40);
  put_le32(n, b + 4, uint32_t(o));
  n[b + 13] = uint8_t((inner ? 1 : 0) | extra_flags);
  put_le32(n, b + 16, uint32_t(o));
  put_le32(n, b + 20, uint32_t(index.size()));
  put_le32(n, b + 32, uint32_t(o + 4 * index.size()));
  if (length > n.size()) n.resize(length);
  return n;
}
inline size_t node_size(const std::vector<Row>& rows, size_t root = 8) {
  size_t s = root + 40 + 16;
  for (const Row& r : rows) s += r.bytes.size() + (r.slack ? 0 : 4);
  return s;
}

// Where a page lies and what its parent records about it.
struct PageRef {
  uint64_t addr = 0;  // cluster (3.x) or 16 KiB block (1.x)
  int crc = 2;        // 1 CRC-32C, 2 CRC-64
  uint64_t sum = 0;
  bool bad_sum = false;
};

struct Opts {
  int major = 3, minor = 4;
  uint32_t sector = 512;
  uint32_t cluster = 4096;
  uint64_t clusters = 2048;
  bool indirect_list = false;   // 3.8+ checkpoint with a moved offset list
  bool dup_checkpoint = false;  // the superblock names the first checkpoint twice
  bool primary_older = true;    // the first checkpoint has the smaller sequence
  bool damage_first_cp = false; // header test of the first checkpoint fails
  bool damage_primary_objects = false;
  bool relocate = false;        // a folder and a file in container 1, mapped elsewhere
  bool scatter = false;         // one folder page spread over separate clusters
  std::string label = "Recovery Vol";
  uint64_t band = 0;  // metadata band in units; 0 for the default
  int docs = 0;       // entries of the large folder; 0 for the default
  uint32_t signature = 0;  // 3.x: the volume signature every page header carries at 12
  // 3.x: data extents as compact rows (volume cluster at 0, flags 0x40 at
  // 8, file cluster at 12, count at 20) under a data row keyed by type word
  // 0x80; off: normal rows (file cluster, count, volume cluster) under the
  // (0x80000002, 0x80) key.
  bool compact_extents = true;
};

// What a reader must find.
struct Want {
  bool dir = false, deleted = false;
  Buf data;
  std::map<std::string, Buf> streams;
  std::optional<std::string> link;
  uint32_t attrs = 0;
  uint64_t ctime = 0, mtime = 0, atime = 0;
};
// One extent of a file's data as its record holds it.
struct DataExtent {
  uint64_t table = 0;                       // the folder whose entry holds the record
  uint64_t file = 0, count = 0, cluster = 0;  // cluster: as recorded (virtual in a relocated container)
  uint64_t phys = 0;                        // where the clusters lie
};
struct Manifest {
  std::string label;
  std::vector<DataExtent> data_extents;  // of unnamed data streams, in the order written
  std::map<std::string, Want> paths;  // "docs/f000.txt"
  std::vector<std::string> absent;    // names a listing must not show
  uint64_t total = 0, used = 0;
  std::vector<std::pair<uint64_t, uint64_t>> free;  // byte runs
  std::vector<std::string> metafiles;
  std::vector<std::pair<uint64_t, uint64_t>> metaruns;  // all metafile byte runs
  std::vector<uint64_t> orphans;
  std::map<std::string, std::pair<uint64_t, uint64_t>> log;  // region name → byte run
};

class Gen {
 public:
  explicit Gen(Opts o) : o_(o), v3_(o.major >= 2) {
    unit_ = v3_ ? o.cluster : 16384;
    page_ = v3_ ? std::max<uint64_t>(o.cluster, 16384) : 16384;
    per_page_ = v3_ ? page_ / o.cluster : 1;
    img_.assign(o.clusters * o.cluster, 0);
    units_ = img_.size() / unit_;
    meta_used_.assign(o.clusters, false);
    data_used_.assign(o.clusters, false);
    shift_ = o.cluster == 65536 ? 11 : 15;
    // The metadata band in units: 3.x at 4 KiB [64, 512), at 64 KiB
    // [40, 200); 1.x blocks [64, 512). Data follows it.
    meta_next_ = v3_ && o.cluster == 65536 ? 40 : 64;
    meta_end_ = o.band ? meta_next_ + o.band : v3_ && o.cluster == 65536 ? 200 : 512;
    band_lo_ = meta_next_ * unit_ / o.cluster;
    band_hi_ = meta_end_ * unit_ / o.cluster;
    data_next_ = band_hi_;
  }

  const Buf& image() const { return img_; }
  const Manifest& manifest() const { return m_; }
  bool v3() const { return v3_; }

  Buf build();

 private:
  // ---- space ----
  uint64_t alloc_meta() {
    uint64_t a = meta_next_;
    meta_next_ += per_page_;
    if (meta_next_ > meta_end_) throw std::runtime_error("metadata band full");
    mark_meta(a, per_page_);
    return a;
  }
  void mark_meta(uint64_t unit, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) meta_used_[(unit + i) * unit_ / o_.cluster] = true;
  }
  uint64_t alloc_data(uint64_t n) {
    uint64_t a = data_next_;
    data_next_ += n;
    for (uint64_t i = 0; i < n; ++i) data_used_[a + i] = true;
    return a;
  }
  void put(uint64_t off, const Buf& b) { std::copy(b.begin(), b.end(), img_.begin() + off); }

  // ---- pages ----
  PageRef page(uint64_t table, const Buf& nd, int crc = 2, std::optional<std::vector<uint64_t>> scatter = {});
  Buf ref_value(const PageRef& r) const;  // an inner row's value / a root reference
  PageRef tree(uint64_t table, std::vector<Row> rows, int crc = 2);
  PageRef inner(uint64_t table, const std::vector<std::pair<Buf, PageRef>>& kids, int crc,
                const std::vector<std::pair<Buf, PageRef>>& deleted_kids = {});
  std::vector<std::vector<Row>> pack(const std::vector<Row>& rows) const;

  // ---- files ----
  Buf root_area(uint64_t size, uint32_t attrs, uint64_t t) const;
  Buf stream_header(const Buf& data, uint64_t alloc_extra = 0) const;
  Buf extent_node(const std::vector<std::array<uint64_t, 4>>& ext) const;
  Buf attr_key(uint32_t word, uint16_t type, const Buf& tail = {}) const;
  Buf resident_file(const Buf& data, uint32_t attrs, uint64_t t, std::vector<Row> extra = {});
  Buf extent_file(uint64_t table, const Buf& data, const std::set<uint64_t>& holes, uint32_t attrs, uint64_t t,
                  bool relocated = false);
  std::vector<std::array<uint64_t, 4>> place(const Buf& data, const std::set<uint64_t>& holes, bool relocated);
  Buf link_file(const std::string& print, const std::string& subst, uint64_t t);
  Row entry(const std::string& name, const Buf& record, uint16_t flags = 0);
  Row folder_link(const std::string& name, uint64_t obj, uint64_t file, uint64_t t, uint16_t flags = 0);
  void want(const std::string& path, Want w) { m_.paths[path] = std::move(w); }

  // ---- volume ----
  void scene(std::map<uint64_t, PageRef>& objects, std::map<uint64_t, PageRef>& stale,
             std::map<uint64_t, PageRef>& dead);
  PageRef object_table(const std::map<uint64_t, PageRef>& objs, const std::map<uint64_t, PageRef>& dead);
  void allocators(std::map<uint64_t, PageRef>& roots);
  void expect_space();
  void checkpoint(uint64_t at, uint64_t seq, const std::map<uint64_t, PageRef>& roots, bool damaged);
  void superblock(const std::vector<uint64_t>& cps);
  void boot();

  Opts o_;
  bool v3_;
  uint64_t unit_, page_, per_page_, units_;
  Buf img_;
  std::vector<bool> meta_used_, data_used_;
  uint64_t meta_next_, meta_end_, data_next_, band_lo_, band_hi_;
  uint64_t reloc_phys_ = 0, reloc_next_ = 0;  // container 1 → physical clusters
  uint64_t clock_ = 100;
  uint64_t next_key_id_ = 0x1000;
  Manifest m_;
  std::vector<std::pair<uint64_t, uint64_t>> cp_units_;
  std::vector<std::pair<uint64_t, uint64_t>>* rec_ = nullptr;  // collects page byte runs of one tree
  std::optional<uint64_t> fixed_;  // the next page's reserved address
  bool in_reloc_ = false;
  uint64_t shift_ = 15;
  // Allocator layout (clusters), shared by the writer and the expectation.
  std::vector<int> st_[3];  // 3.x: tables 33, 34, 32; 1.x: 14, 13, 12; 0 used 1 free 2 unmapped
};

inline PageRef Gen::page(uint64_t table, const Buf& nd, int crc, std::optional<std::vector<uint64_t>> scatter) {
  Buf p(page_);
  uint64_t hdr = v3_ ? 80 : 48;
  std::vector<uint64_t> where;
  uint64_t a;
  if (scatter) {
    where = *scatter;
    a = where[0];
  } else if (fixed_) {
    a = *fixed_;
    fixed_.reset();
    for (uint64_t i = 0; i < per_page_; ++i) where.push_back(a + i);
  } else if (in_reloc_) {  // a page in container 1
    a = (uint64_t(1) << shift_) + reloc_next_;
    for (uint64_t i = 0; i < per_page_; ++i) where.push_back(reloc_phys_ + reloc_next_ + i);
    reloc_next_ += per_page_;
  } else {
    a = alloc_meta();
    for (uint64_t i = 0; i < per_page_; ++i) where.push_back(a + i);
  }
  if (v3_) {
    std::copy_n("MSB+", 4, p.begin());
    put_le32(p, 0x0C, o_.signature);
    put_le64(p, 0x10, ++clock_);
    for (uint64_t i = 0; i < 4; ++i) {
      uint64_t own = 0;
      if (i < per_page_) own = scatter ? where[i] : a + i;
      put_le64(p, 0x20 + 8 * i, own);
    }
    put_le64(p, 0x48, table);
  } else {
    put_le64(p, 0, a);
    put_le64(p, 0x10, 0);
    put_le64(p, 0x18, table);
    put_le64(p, 0x20, 1);
    put_le64(p, 0x28, 0);
  }
  if (nd.size() > page_ - hdr) throw std::runtime_error("node too large for a page");
  std::copy(nd.begin(), nd.end(), p.begin() + hdr);
  for (uint64_t i = 0; i < where.size(); ++i) {
    uint64_t chunk = page_ / where.size();
    put(where[i] * (v3_ ? o_.cluster : unit_), Buf(p.begin() + i * chunk, p.begin() + (i + 1) * chunk));
    if (scatter) mark_meta(where[i], 1);
  }
  if (rec_)
    for (uint64_t i = 0; i < where.size(); ++i)
      rec_->push_back({where[i] * (v3_ ? o_.cluster : unit_), page_ / where.size()});
  PageRef r{a, crc, 0, false};
  r.sum = crc == 1 ? checksum::crc32c(p) : checksum::crc64_xz(p);
  return r;
}

inline Buf Gen::ref_value(const PageRef& r) const {
  uint32_t desc = r.crc == 1 ? 0x08010000 : 0x08020000;
  uint32_t len = r.crc == 1 ? 4 : 8;
  uint64_t sum = r.bad_sum ? r.sum ^ 0x5A5A : r.sum;
  if (v3_) {
    Buf v(48);
    put_le64(v, 0, r.addr);
    put_le32(v, 32, desc);
    put_le32(v, 36, len);
    if (len == 4) put_le32(v, 40, uint32_t(sum));
    else put_le64(v, 40, sum);
    return v;
  }
  Buf v(24);
  put_le64(v, 0, r.addr);
  put_le32(v, 8, desc);
  put_le32(v, 12, len);
  if (len == 4) put_le32(v, 16, uint32_t(sum));
  else put_le64(v, 16, sum);
  return v;
}

inline std::vector<std::vector<Row>> Gen::pack(const std::vector<Row>& rows) const {
  uint64_t room = page_ - (v3_ ? 80 : 48);
  std::vector<std::vector<Row>> leaves(1);
  for (const Row& r : rows) {
    auto next = leaves.back();
    next.push_back(r);
    if (node_size(next) > room && !leaves.back().empty()) leaves.emplace_back();
    leaves.back().push_back(r);
  }
  return leaves;
}

inline Buf first_key(const std::vector<Row>& rows) {
  const Buf& r = rows.front().bytes;
  return Buf(r.begin() + 16, r.begin() + 16 + bytes::le16(r, 6));
}

inline PageRef Gen::inner(uint64_t table, const std::vector<std::pair<Buf, PageRef>>& kids, int crc,
                          const std::vector<std::pair<Buf, PageRef>>& deleted_kids) {
  std::vector<Row> rows;
  for (const auto& [k, r] : kids) rows.push_back(row(k, ref_value(r)));
  for (const auto& [k, r] : deleted_kids) rows.push_back(row(k, ref_value(r), 0x4));
  return page(table, node(rows, true), crc);
}

inline PageRef Gen::tree(uint64_t table, std::vector<Row> rows, int crc) {
  auto leaves = pack(rows);
  if (leaves.size() == 1) return page(table, node(leaves[0], false), crc);
  std::vector<std::pair<Buf, PageRef>> kids;
  for (const auto& l : leaves) kids.push_back({first_key(l), page(table, node(l, false), crc)});
  return inner(table, kids, crc);
}

inline Buf Gen::root_area(uint64_t size, uint32_t attrs, uint64_t t) const {
  Buf a(168);
  put_le32(a, 0x0C, v3_ ? 0x180 : 0x110);  // the record's table kind
  put_le64(a, 0x28, t);
  put_le64(a, 0x30, t + 1);
  put_le64(a, 0x38, t + 2);
  put_le64(a, 0x40, t + 3);
  put_le32(a, 0x48, attrs);
  put_le64(a, v3_ ? 0x58 : 0x68, size);
  return a;
}

inline Buf Gen::stream_header(const Buf& data, uint64_t alloc_extra) const {
  uint64_t a = align8(data.size()) + alloc_extra;
  Buf h(60 + align8(data.size()));
  put_le64(h, 0x20, data.size());
  put_le64(h, 0x30, a);
  std::copy(data.begin(), data.end(), h.begin() + 0x3C);
  return h;
}

inline Buf Gen::attr_key(uint32_t word, uint16_t type, const Buf& tail) const {
  Buf k(16);
  put_le32(k, 8, word);
  put_le16(k, 12, type);
  k.insert(k.end(), tail.begin(), tail.end());
  return k;
}

// An extent tree embedded in a value: a root node of kind 0x120 whose rows
// each map (file cluster, count, volume cluster).
inline Buf Gen::extent_node(const std::vector<std::array<uint64_t, 4>>& ext) const {
  Buf ra(40);
  put_le32(ra, 12, 0x120);
  std::vector<Row> rows;
  const bool compact = v3_ && o_.compact_extents;
  for (const auto& e : ext) {
    Buf r;
    if (compact) {  // a row without a row header, located by the key index
      r.assign(24, 0);
      put_le64(r, 0, e[2]);
      put_le16(r, 8, 0x40);
      put_le16(r, 10, 24);
      put_le64(r, 12, e[0]);
      put_le32(r, 20, uint32_t(e[1]));
    } else if (!v3_) {  // 1.x: flagged 0x8; the value begins with the key and ends with an empty block reference
      r.assign(48, 0);
      put_le32(r, 0, 48);
      put_le16(r, 4, 16);
      put_le16(r, 6, 16);
      put_le16(r, 8, 0x8);
      put_le16(r, 10, 16);
      put_le32(r, 12, 32);
      put_le64(r, 16, e[0]);
      put_le64(r, 24, e[1]);
      put_le64(r, 32, e[2]);
      put_le32(r, 40, 0x08000000);
    } else {
      Buf k(8);
      put_le64(k, 0, e[0]);
      r = row(k, le64s({e[0], e[1], e[2]})).bytes;
    }
    rows.push_back({r});
  }
  Buf n = node(rows, false, ra, 0, compact ? 4 : 0);
  // Compact rows end where the next one begins: the data area ends with the
  // last row, without the gap that ends slack rows.
  if (compact) put_le32(n, 40 + 4, bytes::le32(n, 40 + 4) - 16);
  return n;
}

inline Buf Gen::resident_file(const Buf& data, uint32_t attrs, uint64_t t, std::vector<Row> extra) {
  std::vector<Row> rows{row(attr_key(0x80000001, 0x80), stream_header(data))};
  rows.insert(rows.end(), extra.begin(), extra.end());
  return node(rows, false, root_area(data.size(), attrs, t));
}

// Writes the data's clusters (holes left out) and answers the extents
// (file cluster, count, volume cluster as the file records it).
inline std::vector<std::array<uint64_t, 4>> Gen::place(const Buf& data, const std::set<uint64_t>& holes,
                                                       bool relocated) {
  uint64_t cs = o_.cluster;
  uint64_t n = (data.size() + cs - 1) / cs;
  std::vector<std::array<uint64_t, 4>> ext;
  for (uint64_t i = 0; i < n;) {
    if (holes.count(i)) {
      ++i;
      continue;
    }
    uint64_t j = i;
    while (j < n && !holes.count(j)) ++j;
    uint64_t at, virt;
    if (relocated) {
      virt = (uint64_t(1) << shift_) + reloc_next_;
      at = reloc_phys_ + reloc_next_;
      reloc_next_ += j - i;
      for (uint64_t c = at; c < at + (j - i); ++c) data_used_[c] = true;
    } else {
      at = alloc_data(j - i);
      virt = at;
    }
    Buf piece(data.begin() + i * cs, data.begin() + std::min<uint64_t>(j * cs, data.size()));
    put(at * cs, piece);
    ext.push_back({i, j - i, virt, at});
    i = j;
  }
  return ext;
}

inline Buf Gen::extent_file(uint64_t table, const Buf& data, const std::set<uint64_t>& holes, uint32_t attrs,
                            uint64_t t, bool relocated) {
  auto ext = place(data, holes, relocated);
  for (const auto& e : ext) m_.data_extents.push_back({table, e[0], e[1], e[2], e[3]});
  // The extents in reverse row order: the reader sorts them by file offset.
  std::reverse(ext.begin(), ext.end());
  Buf tree = extent_node(ext);
  if (v3_ && !o_.compact_extents) return node({row(attr_key(0x80000002, 0x80), tree)}, false, root_area(data.size(), attrs, t));
  // Type word 0x80 in a 14-byte key that begins with the value's length;
  // 1.x flags the row 0x8.
  Buf k = attr_key(0x80, 0);
  k.resize(14);
  put_le32(k, 0, uint32_t(tree.size()));
  return node({row(k, tree, v3_ ? 0 : 0x8)}, false, root_area(data.size(), attrs, t));
}

inline Buf Gen::link_file(const std::string& print, const std::string& subst, uint64_t t) {
  Buf p = utf16(print), s = utf16(subst);
  uint32_t R = uint32_t(20 + s.size() + p.size());
  Buf v(12 + R);
  put_le32(v, 4, R);
  put_le32(v, 12, 0xA000000C);
  put_le16(v, 0x14, 0);
  put_le16(v, 0x16, uint16_t(s.size()));
  put_le16(v, 0x18, uint16_t(s.size()));
  put_le16(v, 0x1A, uint16_t(p.size()));
  std::copy(s.begin(), s.end(), v.begin() + 32);
  std::copy(p.begin(), p.end(), v.begin() + 32 + s.size());
  return node({row(attr_key(0x80000001, 0xC0), v)}, false, root_area(0, 0x400, t));
}

inline Row Gen::entry(const std::string& name, const Buf& record, uint16_t flags) {
  Buf k(4);
  put_le16(k, 0, 0x30);
  put_le16(k, 2, 1);
  Buf n = utf16(name);
  k.insert(k.end(), n.begin(), n.end());
  return row(k, record, uint16_t(flags | (v3_ ? 0 : 0x8)));
}

inline Row Gen::folder_link(const std::string& name, uint64_t obj, uint64_t file, uint64_t t, uint16_t flags) {
  Buf k(4);
  put_le16(k, 0, 0x30);
  put_le16(k, 2, 2);
  Buf n = utf16(name);
  k.insert(k.end(), n.begin(), n.end());
  Buf v(72);
  put_le64(v, v3_ ? 8 : 0, obj);
  put_le64(v, v3_ ? 0 : 8, file);
  put_le64(v, 16, t);
  put_le64(v, 24, t + 1);
  put_le64(v, 32, t + 2);
  put_le64(v, 40, t + 3);
  put_le32(v, 64, file == 0 ? 0x10 : 0x20);
  return row(k, v, flags);
}

}  // namespace quorlin::tests::refsgen

#include "tests/fs/refs_gen_scene.hpp"
