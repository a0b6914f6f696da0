// The generated volume's contents, its tables and checkpoints, and the
// generator's own expectation of used and free space (see refs_gen.hpp).
#pragma once

#include <stdexcept>

#include "tests/fs/refs_gen.hpp"

namespace quorlin::tests::refsgen {

inline std::string num3(int i) {
  std::string s = std::to_string(i);
  return std::string(3 - s.size(), '0') + s;
}

inline void Gen::scene(std::map<uint64_t, PageRef>& objs, std::map<uint64_t, PageRef>& stale,
                       std::map<uint64_t, PageRef>& dead) {
  uint64_t cs = o_.cluster;
  auto text = [](const std::string& s) { return Buf(s.begin(), s.end()); };
  auto file_want = [&](const Buf& data, uint32_t attrs, uint64_t t, bool deleted = false) {
    Want w;
    w.data = data;
    w.attrs = attrs;
    w.ctime = t;
    w.mtime = t + 1;
    w.atime = t + 3;
    w.deleted = deleted;
    return w;
  };
  std::vector<Row> root;

  // Files in the root folder.
  Buf hello = text("Hello, ReFS!\n");
  root.push_back(entry("hello.txt", resident_file(hello, 0x20, kFt)));
  want("hello.txt", file_want(hello, 0x20, kFt));

  Buf big = pattern(7 * cs + cs / 2, 7);
  std::set<uint64_t> holes{3, 4};
  root.push_back(entry("big.bin", extent_file(kRoot, big, holes, 0x20, kFt + 10)));
  for (uint64_t h : holes) std::fill(big.begin() + h * cs, big.begin() + (h + 1) * cs, 0);
  want("big.bin", file_want(big, 0x20, kFt + 10));

  {  // main data in place, one stream in place, one in extents of its own
    Buf main = text("main data\n"), zone = text("[ZoneTransfer]\r\nZoneId=3\r\n");
    Buf far = pattern(2 * cs + 100, 11);
    auto ext = place(far, {}, false);
    uint64_t id = next_key_id_++;
    Buf hdr(116);
    put_le64(hdr, 0x20, far.size());
    put_le64(hdr, 0x30, 3 * cs);
    put_le64(hdr, 0x3C, id);
    Buf k3(80);
    put_le32(k3, 8, 3);
    put_le64(k3, 0x30, id);
    std::vector<Row> extra{row(attr_key(0x80000002, 0xB0, utf16("Zone.Identifier")), stream_header(zone)),
                           row(attr_key(0x80000002, 0xB0, utf16("big")), hdr), row(k3, extent_node(ext))};
    root.push_back(entry("streams.dat", resident_file(main, 0x20, kFt + 20, extra)));
    Want w = file_want(main, 0x20, kFt + 20);
    w.streams = {{"Zone.Identifier", zone}, {"big", far}};
    want("streams.dat", w);
  }

  root.push_back(entry("link", link_file("target.txt", "\\??\\C:\\target.txt", kFt + 30)));
  Want lw = file_want({}, 0x400, kFt + 30);
  lw.link = "target.txt";
  want("link", lw);
  root.push_back(entry("link2", link_file("", "subst-only", kFt + 31)));
  lw = file_want({}, 0x400, kFt + 31);
  lw.link = "subst-only";
  want("link2", lw);

  // Folders: links with no file id.
  Want dw;
  dw.dir = true;
  dw.attrs = 0x10;
  root.push_back(folder_link("docs", kDocs, 0, kFt + 40));
  dw.ctime = kFt + 40, dw.mtime = kFt + 41, dw.atime = kFt + 43;
  want("docs", dw);
  root.push_back(folder_link("empty", kEmpty, 0, kFt + 50));
  dw.ctime = kFt + 50, dw.mtime = kFt + 51, dw.atime = kFt + 53;
  want("empty", dw);

  // A file kept in another object's table.
  root.push_back(folder_link("linked.txt", kLinkStore, 0x42, kFt + 60));
  Buf linked = text("linked body\n");
  Want fw = file_want(linked, 0x20, kFt + 61);  // the body's own record sets the times
  want("linked.txt", fw);
  root.push_back(folder_link("dangling.txt", kLinkStore, 0x99, kFt + 70));
  Want dang;
  dang.attrs = 0x20;
  dang.ctime = kFt + 70, dang.mtime = kFt + 71, dang.atime = kFt + 73;
  want("dangling.txt", dang);

  // Deleted rows: in the key index, shadowed, in slack, twice by case, and
  // a deleted folder beside a deleted file of the same name.
  Buf del = text("deleted but here\n");
  root.push_back(entry("Deleted.txt", resident_file(del, 0x20, kFt + 80), 0x4));
  want("Deleted.txt", file_want(del, 0x20, kFt + 80, true));
  root.push_back(entry("HELLO.txt", resident_file(text("old hello\n"), 0x20, kFt + 81), 0x4));
  m_.absent.push_back("HELLO.txt");
  Buf uml = text("umlaut\n");
  root.push_back(entry("\xC3\x84rger.txt", resident_file(uml, 0x20, kFt + 82)));
  want("\xC3\x84rger.txt", file_want(uml, 0x20, kFt + 82));
  root.push_back(entry("\xC3\xA4RGER.txt", resident_file(text("old umlaut\n"), 0x20, kFt + 83), 0x4));
  m_.absent.push_back("\xC3\xA4RGER.txt");
  Buf tw = text("first twice\n");
  root.push_back(entry("Twice.txt", resident_file(tw, 0x20, kFt + 84), 0x4));
  want("Twice.txt", file_want(tw, 0x20, kFt + 84, true));
  root.push_back(entry("twice.TXT", resident_file(text("second twice\n"), 0x20, kFt + 85), 0x4));
  m_.absent.push_back("twice.TXT");
  root.push_back(folder_link("TWICE.TXT", kLostDir, 0, kFt + 86, 0x4));
  dw.deleted = true;
  dw.ctime = kFt + 86, dw.mtime = kFt + 87, dw.atime = kFt + 89;
  want("TWICE.TXT", dw);
  dw.deleted = false;
  Buf gone = text("gone\n");
  Row slack = entry("gone.txt", resident_file(gone, 0x20, kFt + 90));
  slack.slack = true;
  want("gone.txt", file_want(gone, 0x20, kFt + 90, true));

  if (o_.relocate) {  // a folder whose pages and file lie in container 1
    reloc_phys_ = alloc_data(256);
    root.push_back(folder_link("far", 0x730, 0, kFt + 95));
    dw.ctime = kFt + 95, dw.mtime = kFt + 96, dw.atime = kFt + 98;
    want("far", dw);
    Buf fd = pattern(3 * cs, 13);
    Buf rec = extent_file(0x730, fd, {}, 0x20, kFt + 97, true);
    in_reloc_ = true;
    objs[0x730] = tree(0x730, {entry("far.bin", rec)});
    in_reloc_ = false;
    want("far/far.bin", file_want(fd, 0x20, kFt + 97));
  }
  // The slack row last: it must follow the live rows of its leaf.
  root.push_back(slack);
  objs[kRoot] = tree(kRoot, root);

  // A folder of many entries: several leaves under an inner root; one live
  // leaf with a wrong checksum (followed), one deleted subtree with a good
  // checksum (its rows listed as deleted), one with a bad one (skipped).
  std::vector<Row> docs;
  int count = o_.docs ? o_.docs : page_ == 16384 ? 300 : 700;
  for (int i = 0; i < count; ++i) {
    Buf d = text("file " + num3(i) + std::string(size_t(i % 7) * 3, '.') + "\n");
    docs.push_back(entry("f" + num3(i) + ".txt", resident_file(d, 0x20, kFt + 1000 + i)));
    want("docs/f" + num3(i) + ".txt", file_want(d, 0x20, kFt + 1000 + i));
  }
  auto leaves = pack(docs);
  if (leaves.size() < 3) throw std::runtime_error("docs should span several leaves");
  std::vector<std::pair<Buf, PageRef>> kids, gone_kids;
  for (size_t i = 0; i < leaves.size(); ++i) {
    std::optional<std::vector<uint64_t>> sc;
    if (o_.scatter && i == 2 && per_page_ >= 2) {
      uint64_t a = alloc_meta(), b = alloc_meta();
      sc = std::vector<uint64_t>{a, b, b + 1, a + 3};
    }
    PageRef r = page(kDocs, node(leaves[i], false), i % 2 ? 1 : 2, sc);
    if (i == 1) r.bad_sum = true;
    kids.push_back({first_key(leaves[i]), r});
  }
  std::vector<Row> old_rows, bad_rows;
  for (int i = 0; i < 10; ++i) {
    Buf d = text("old " + num3(i) + "\n");
    old_rows.push_back(entry("old" + num3(i) + ".txt", resident_file(d, 0x20, kFt + 2000 + i)));
    want("docs/old" + num3(i) + ".txt", file_want(d, 0x20, kFt + 2000 + i, true));
    bad_rows.push_back(entry("bad" + num3(i) + ".txt", resident_file(d, 0x20, kFt + 3000 + i)));
    m_.absent.push_back("bad" + num3(i) + ".txt");
  }
  gone_kids.push_back({first_key(old_rows), page(kDocs, node(old_rows, false), 1)});
  PageRef bad = page(kDocs, node(bad_rows, false), 2);
  bad.bad_sum = true;
  gone_kids.push_back({first_key(bad_rows), bad});
  objs[kDocs] = inner(kDocs, kids, 2, gone_kids);

  objs[kEmpty] = tree(kEmpty, {});

  {  // the link store: a file record body under (0x40, file id)
    Buf k(24);
    put_le64(k, 0, 0x40);
    put_le64(k, 8, 0x42);
    Buf other(24);
    put_le64(other, 0, 0x41);
    put_le64(other, 8, 0x43);
    objs[kLinkStore] = tree(kLinkStore, {row(other, text("not a body")),
                                         row(k, resident_file(linked, 0x20, kFt + 61), v3_ ? 0 : 0x8)});
  }

  Buf rec = text("from a deleted object\n");
  dead[kLostDir] = tree(kLostDir, {entry("recovered.txt", resident_file(rec, 0x20, kFt + 4000))});
  want("TWICE.TXT/recovered.txt", file_want(rec, 0x20, kFt + 4000));
  Buf st = text("only the older checkpoint knows\n");
  stale[kStaleDir] = tree(kStaleDir, {entry("stale.txt", resident_file(st, 0x20, kFt + 5000))});
  m_.orphans = {kLostDir, kStaleDir};

  // The volume information object: the label, and on 1.x two files.
  {
    Buf k(8);
    put_le64(k, 0, 0x510);
    std::vector<Row> vi{row(k, utf16(o_.label))};
    if (!v3_) {
      Buf up(8), fsi(8);
      put_le64(up, 0, 0x530);
      put_le64(fsi, 0, 0x540);
      vi.push_back(row(up, resident_file(pattern(64, 3), 0x6, kFt + 6000), 0x8));
      vi.push_back(row(fsi, resident_file(text("fs info"), 0x6, kFt + 6001), 0x8));
    }
    // A root node of the label's table kind (0x150), flagged as a root.
    Buf ra(40);
    put_le32(ra, 0x0C, 0x150);
    objs[1280] = page(1280, node(vi, false, ra, 0, 2), 2);
    m_.label = o_.label;
  }
  auto small = [&](uint64_t id) {
    Buf k(8);
    put_le64(k, 0, id);
    objs[id] = tree(id, {row(k, le64s({id}))});
  };
  small(1328);
  if (v3_) {
    small(7);
    small(8);
    small(10);  // a single row: no log record
    // The log record: the second row of object 9's table.
    uint64_t n = 8, s = alloc_data(n), a = alloc_data(1), b = alloc_data(1);
    Buf k0(4), k1(4);
    put_le32(k1, 0, 1);
    objs[9] = tree(9, {row(k0, le64s({0})), row(k1, le64s({s, s + n, n, a, b, 0}))});
    m_.log["$LogFileInfo1"] = {a * cs, cs};
    m_.log["$LogFileInfo2"] = {b * cs, cs};
    m_.log["$LogFile"] = {s * cs, n * cs};
  }
}

inline PageRef Gen::object_table(const std::map<uint64_t, PageRef>& objs, const std::map<uint64_t, PageRef>& dead) {
  std::vector<Row> rows;
  auto add = [&](uint64_t id, const PageRef& r, uint16_t flags) {
    Buf k(16);
    put_le64(k, 8, id);
    Buf v;
    if (v3_) {
      v.assign(80, 0);
      put_le64(v, 32, r.addr);
      put_le32(v, 64, 0x08020000);
    } else {
      v = ref_value(r);
    }
    rows.push_back(row(k, v, flags));
  };
  for (const auto& [id, r] : objs) add(id, r, 0);
  for (const auto& [id, r] : dead) add(id, r, 0x4);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return bytes::le64(a.bytes, 24) < bytes::le64(b.bytes, 24);
  });
  Buf ra(40);
  put_le64(ra, 24, 5);
  return page(2, node(rows, false, ra), 2);
}

// Allocator tables, written into pages reserved before the scene, with the
// per-cluster state each table gives.
inline void Gen::allocators(std::map<uint64_t, PageRef>& roots) {
  uint64_t T = o_.clusters;
  for (auto& s : st_) s.assign(T, 2);
  auto key = [](uint64_t first) {
    Buf k(8);
    put_le64(k, 0, first);
    return k;
  };
  std::vector<Row> t[3];
  if (v3_) {
    auto uniform = [&](int tb, uint64_t a, uint64_t n, bool free) {
      Buf v(24);
      put_le64(v, 0, a);
      put_le64(v, 8, n);
      put_le16(v, 16, free ? 1 : 0);
      t[tb].push_back(row(key(a), v));
      for (uint64_t c = a; c < a + n; ++c) st_[tb][c] = free ? 1 : 0;
    };
    auto bitmap = [&](int tb, uint64_t a, uint64_t n, const std::vector<bool>& used) {
      Buf v(24 + (n + 7) / 8);
      put_le64(v, 0, a);
      put_le64(v, 8, n);
      v[20] = 24;
      for (uint64_t i = 0; i < n; ++i) {
        if (used[a + i]) v[24 + i / 8] |= uint8_t(1 << (i % 8));
        st_[tb][a + i] = used[a + i] ? 0 : 1;
      }
      t[tb].push_back(row(key(a), v));
    };
    uniform(0, 0, band_lo_, false);
    uniform(0, band_lo_, band_hi_ - band_lo_, false);
    for (uint64_t a = band_hi_; a < T - 64; a += 256) bitmap(0, a, std::min<uint64_t>(256, T - 64 - a), data_used_);
    bitmap(1, band_lo_, band_hi_ - band_lo_, meta_used_);
    uniform(2, T - 64, 64, true);
  } else {
    // Version 1: u32 bit limit at 20, log2 clusters per bit at 24, bitmap
    // offset and length at 48 and 52.
    auto bitmap = [&](int tb, uint64_t a, uint64_t n, uint8_t shift, uint64_t nbits, auto&& used) {
      uint64_t unit = uint64_t(1) << shift;
      uint64_t len = (n / unit + 7) / 8;
      Buf v(56 + len);
      put_le64(v, 0, a);
      put_le64(v, 8, n);
      put_le32(v, 20, uint32_t(nbits));
      v[24] = shift;
      put_le32(v, 48, 56);
      put_le32(v, 52, uint32_t(len));
      for (uint64_t i = 0; i < nbits; ++i) {
        bool u = used(a + i * unit);
        if (u) v[56 + i / 8] |= uint8_t(1 << (i % 8));
        for (uint64_t c = a + i * unit; c < std::min(a + (i + 1) * unit, a + n); ++c) st_[tb][c] = u ? 0 : 1;
      }
      t[tb].push_back(row(key(a), v));
    };
    auto all = [](uint64_t) { return true; };
    auto data = [&](uint64_t c) { return bool(data_used_[c]); };
    auto meta = [&](uint64_t c) { return bool(meta_used_[c]); };
    bitmap(0, 0, band_hi_, 4, band_hi_ / 16, all);
    bitmap(0, band_hi_, T - band_hi_, 0, T - band_hi_ - 8, data);  // the last 8 clusters unmapped
    bitmap(1, band_lo_, 16, 0, 16, all);
    bitmap(1, band_lo_ + 16, band_hi_ - band_lo_ - 16, 0, band_hi_ - band_lo_ - 16, meta);
    bitmap(2, band_lo_, 16, 0, 16, meta);
  }
  uint64_t ids[3] = {v3_ ? 33u : 14u, v3_ ? 34u : 13u, v3_ ? 32u : 12u};
  for (int i = 0; i < 3; ++i) {
    fixed_ = roots[ids[i]].addr;
    roots[ids[i]] = page(ids[i], node(t[i], false), 2);
  }
}

inline void Gen::expect_space() {
  uint64_t T = o_.clusters, cs = o_.cluster;
  m_.total = T;
  std::vector<bool> free(T, false);
  uint64_t used = 0;
  for (uint64_t c = 0; c < T; ++c) {
    int a = st_[0][c], b = st_[1][c], k = st_[2][c];
    if (v3_) {
      if (a == 1) free[c] = true;
      else {
        used += 1;
        if (b == 1) used -= 1, free[c] = true;
        if (k == 1) used -= 1, free[c] = true;
        if (b == 0 || k == 0) free[c] = false;
      }
    } else {
      // Large table, then medium within its allocated ranges, then small;
      // a range no large record maps is neither used nor free.
      if (a == 1) free[c] = true;
      if (a == 0) {
        if (b == 2) used += 1;
        if (b == 1) free[c] = true;
        if (b == 0) {
          if (k != 1) used += 1;
          else free[c] = true;
        }
      }
    }
  }
  m_.used = std::min(used, T);
  // Free byte runs less every metadata region.
  std::vector<bool> fb(T * cs / 512, false);
  for (uint64_t c = 0; c < T; ++c)
    if (free[c]) std::fill(fb.begin() + c * cs / 512, fb.begin() + (c + 1) * cs / 512, true);
  for (const auto& [off, len] : m_.metaruns)
    std::fill(fb.begin() + std::min(fb.size(), off / 512), fb.begin() + std::min(fb.size(), (off + len) / 512), false);
  for (uint64_t s = 0; s < fb.size();) {
    if (!fb[s]) {
      ++s;
      continue;
    }
    uint64_t e = s;
    while (e < fb.size() && fb[e]) ++e;
    m_.free.push_back({s * 512, (e - s) * 512});
    s = e;
  }
}

inline void Gen::checkpoint(uint64_t at, uint64_t seq, const std::map<uint64_t, PageRef>& roots, bool damaged) {
  Buf c(unit_);
  uint32_t n = uint32_t(roots.size());
  std::vector<Buf> refs;
  for (const auto& [id, r] : roots) refs.push_back(ref_value(r));
  if (v3_) {
    std::copy_n("CHKP", 4, c.begin());
    put_le32(c, 0x0C, o_.signature);
    put_le64(c, 0x10, seq);
    put_le64(c, 0x20, at);
    put_le16(c, 0x54, uint16_t(o_.major));
    put_le16(c, 0x56, uint16_t(o_.minor));
    put_le32(c, 0x58, 0x100);
    put_le32(c, 0x5C, 48);
    put_le64(c, 0x60, damaged ? seq + 1 : seq);
    put_le32(c, 0x90, n);
    uint64_t list = 0x94;
    if (o_.indirect_list) {
      list = 0xA0;
      put_le32(c, 0x94, uint32_t(list));
      put_le32(c, 0x98, 8 * n);
    }
    PageRef self{at, 2, 0, false};
    Buf sv = ref_value(self);
    std::copy(sv.begin(), sv.end(), c.begin() + 0x100);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t off = 0x200 + 48 * i;
      put_le32(c, list + 4 * i, off);
      std::copy(refs[i].begin(), refs[i].end(), c.begin() + off);
    }
  } else {
    put_le64(c, 0, at);
    put_le64(c, 8, seq);
    put_le64(c, 0x20, 1);
    put_le32(c, 0x38, 0x100);
    put_le32(c, 0x3C, 24);
    put_le64(c, 0x40, damaged ? seq + 1 : seq);
    put_le32(c, 0x58, n);
    put_le64(c, 0x100, at);
    put_le32(c, 0x108, 0x08020000);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t off = 0x200 + 24 * i;
      put_le32(c, 0x5C + 4 * i, off);
      std::copy(refs[i].begin(), refs[i].end(), c.begin() + off);
    }
  }
  put(at * unit_, c);
}

inline void Gen::superblock(const std::vector<uint64_t>& cps) {
  Buf s(512);
  uint32_t n = uint32_t(cps.size());
  if (v3_) {
    std::copy_n("SUPB", 4, s.begin());
    put_le32(s, 0x0C, o_.signature);
    put_le64(s, 0x20, 30);
    put_le32(s, 0x70, 0xC0);
    put_le32(s, 0x74, n);
    for (uint32_t i = 0; i < n; ++i) put_le64(s, 0xC0 + 8 * i, cps[i]);
    put_le32(s, 0x78, 0x100);
    put_le32(s, 0x7C, 48);
    put_le64(s, 0x100, 30);
    put_le32(s, 0x120, 0x08020000);
    put_le32(s, 0x124, 8);
  } else {
    put_le64(s, 0, 30);
    put_le64(s, 0x20, 1);
    put_le32(s, 0x50, 0x60);
    put_le32(s, 0x54, n);
    for (uint32_t i = 0; i < n; ++i) put_le64(s, 0x60 + 8 * i, cps[i]);
    put_le32(s, 0x58, 0x100);
    put_le32(s, 0x5C, 24);
    put_le64(s, 0x100, 30);
    put_le32(s, 0x108, 0x08020000);
  }
  put(30 * unit_, s);
}

inline void Gen::boot() {
  Buf b(512);
  std::copy_n("\xEB\x76\x90ReFS", 7, b.begin());
  std::copy_n("FSRS", 4, b.begin() + 16);
  put_le64(b, 24, img_.size() / o_.sector);
  put_le32(b, 32, o_.sector);
  put_le32(b, 36, o_.cluster / o_.sector);
  b[40] = uint8_t(o_.major);
  b[41] = uint8_t(o_.minor);
  put_le64(b, 56, 0x1122334455667788ull);
  put(0, b);
}

inline Buf Gen::build() {
  boot();
  for (uint64_t c = 0; c < band_lo_; ++c) meta_used_[c] = true;
  // Reserved before the scene: the two checkpoints and the allocator pages,
  // so that the allocator bitmaps can describe every page written.
  uint64_t cp0 = meta_next_, cp1 = meta_next_ + 1;
  mark_meta(cp0, 2);
  meta_next_ += std::max<uint64_t>(2, per_page_);
  std::map<uint64_t, PageRef> roots;
  for (uint64_t id : v3_ ? std::vector<uint64_t>{33, 34, 32} : std::vector<uint64_t>{14, 13, 12})
    roots[id].addr = alloc_meta();

  std::map<uint64_t, PageRef> objs, stale, dead;
  scene(objs, stale, dead);

  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> runs;
  auto system = [&](uint64_t id, auto&& make) {
    rec_ = &runs[id];
    roots[id] = make();
    rec_ = nullptr;
  };
  system(2, [&] { return object_table(objs, dead); });
  Buf k(8);
  system(1, [&] { return tree(1, {row(k, le64s({1, 2}))}); });
  if (v3_) {
    system(11, [&] {
      std::vector<Row> rows;
      auto cont = [&](uint64_t index, uint64_t phys, uint64_t count) { rows.push_back(container_row(index, phys, count)); };
      cont(0, 0, uint64_t(1) << shift_);
      if (o_.relocate) cont(1, reloc_phys_, 256);
      return tree(11, rows);
    });
  } else {
    system(3, [&] { return tree(3, {row(k, le64s({3}))}); });
  }
  // The stale checkpoint's object table: everything but the empty folder,
  // and one object of its own.
  auto old = objs;
  old.erase(kEmpty);
  old.insert(stale.begin(), stale.end());
  std::map<uint64_t, PageRef> old_roots = roots;
  std::vector<std::pair<uint64_t, uint64_t>> old_runs;
  rec_ = &old_runs;
  old_roots[2] = object_table(old, {});
  rec_ = nullptr;
  if (o_.damage_first_cp) runs[2] = old_runs;
  if (o_.damage_primary_objects) {
    uint64_t hdr = roots[2].addr * (v3_ ? o_.cluster : unit_);
    img_[hdr] ^= 0xFF;  // the signature or block number no longer matches
  }
  allocators(roots);
  for (uint64_t id : v3_ ? std::vector<uint64_t>{33, 34, 32} : std::vector<uint64_t>{14, 13, 12}) {
    old_roots[id] = roots[id];
    runs[id].clear();
    for (uint64_t i = 0; i < per_page_; ++i) runs[id].push_back({(roots[id].addr + i) * unit_, page_ / per_page_});
  }
  uint64_t s0 = o_.primary_older ? 10 : 20, s1 = o_.primary_older ? 20 : 10;
  checkpoint(cp0, s0, roots, o_.damage_first_cp);
  checkpoint(cp1, s1, old_roots, false);
  std::vector<uint64_t> list{cp0};
  if (o_.dup_checkpoint) list.push_back(cp0);
  list.push_back(cp1);
  superblock(list);

  // What a reader must list among the metadata regions, in order.
  uint64_t u = unit_;
  auto region = [&](const std::string& name, std::vector<std::pair<uint64_t, uint64_t>> r) {
    m_.metafiles.push_back(name);
    m_.metaruns.insert(m_.metaruns.end(), r.begin(), r.end());
  };
  region("$BootRec", {{0, (v3_ ? 36 : 32) * u}});
  if (units_ > 4) {
    uint64_t g = 4 - units_ % 4;
    region("$BootFsInfoBackup", {{u * (units_ - g), g * u}});
  }
  if (!v3_) region("$Reserved", {{35 * u, 5 * u}});
  if (!o_.damage_first_cp) region("$MainTables1", {{cp0 * u, u}});
  region(o_.damage_first_cp ? "$MainTables1" : "$MainTables2", {{cp1 * u, u}});
  std::vector<std::pair<uint64_t, std::string>> tables =
      v3_ ? std::vector<std::pair<uint64_t, std::string>>{{2, "$ObjectsTable"}, {1, "$TypesDescr"}, {11, "$Bands1"},
                                                          {34, "$BitmapSys1"}, {32, "$BitmapSys2"}, {33, "$BitmapUser"}}
          : std::vector<std::pair<uint64_t, std::string>>{{2, "$ObjectsTable"}, {1, "$TypesDescr"}, {3, "$DirTree"},
                                                          {14, "$BitmapLarge"}, {13, "$BitmapMedium"},
                                                          {12, "$BitmapSmall"}};
  for (const auto& [id, name] : tables) region(name, runs[id]);
  for (const char* l : {"$LogFileInfo1", "$LogFileInfo2", "$LogFile"})
    if (m_.log.count(l)) region(l, {m_.log[l]});
  for (uint64_t id : v3_ ? std::vector<uint64_t>{7, 8, 9, 10, 13, 48, 1280, 1281, 1328, 1344, 1345}
                         : std::vector<uint64_t>{1328})
    if (objs.count(id)) m_.metafiles.push_back(id == 7 ? "$UpCaseMeta1" : id == 8 ? "$UpCaseMeta2"
                                               : id == 9 ? "$LogFileMeta1" : id == 10 ? "$LogFileMeta2"
                                               : id == 1280 ? "$VolumeInfo" : "$Object" + std::to_string(id));
  expect_space();
  return img_;
}

}  // namespace quorlin::tests::refsgen
