// The NTFS reader's structures, from tables of cases built from the byte
// layouts: boot sectors, runlists, fixups, records, names, LZNT1, stray
// records, stream reads and the security descriptor stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/ntfs.hpp"
#include "quorlin/fs/ntfs/internal.hpp"

using namespace quorlin;
using namespace quorlin::fs::ntfs;
using quorlin::bytes::put_le16;
using quorlin::bytes::put_le32;
using quorlin::bytes::put_le64;

namespace {

using Buf = std::vector<uint8_t>;

// Takes two characters per byte and steps over single spaces, so "11 30" gives 0x11, 0x30. The
// loop needs two characters left, so a lone digit at the end is dropped without an error.
Buf hex(std::string_view h) {
  Buf out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ---------------------------------------------------------------- boot

Buf boot_sector(uint16_t bps, uint8_t spc, uint64_t total, uint64_t mft, uint8_t rec, uint8_t idx) {
  Buf b(512, 0);
  std::memcpy(b.data() + 3, "NTFS    ", 8);
  put_le16(b, 0x0B, bps);
  b[0x0D] = spc;
  put_le64(b, 0x28, total);
  put_le64(b, 0x30, mft);
  // The mirror position is fixed at cluster 2 for every sector built here.
  put_le64(b, 0x38, 2);
  b[0x40] = rec;
  b[0x44] = idx;
  put_le64(b, 0x48, 0x1234);
  // Stored low byte first, so 0x55 lands at 0x1FE and 0xAA at 0x1FF, the very last byte of the
  // sector.
  put_le16(b, 0x1FE, 0xAA55);
  return b;
}

// One row of inputs for boot_sector and the outcome of parsing it. The three sizes are in bytes
// and are compared only when `ok` is true, so refused rows carry zeros.
struct BootCase {
  const char* what;
  uint16_t bps;
  uint8_t spc;
  uint64_t total, mft;
  uint8_t rec, idx;
  bool ok;
  uint64_t cluster, record_size, index_size;
};

// Size codes with the top bit set are negative powers of two: 0xF6 is -10, so 2^10 = 1024 bytes,
// and 0xF4 is -12, so 4096 bytes. Small values count clusters, so 2 clusters of 4096 give 8192. In
// the two end-of-volume rows, 7999 sectors at 8 per cluster make 999 whole clusters, and cluster
// 999 is still accepted while 1000 is not.
constexpr BootCase kBoots[] = {
    {"plain 4 KiB clusters", 512, 8, 100000, 4, 0xF6, 1, true, 4096, 1024, 4096},
    {"0xF4 gives 4096 sectors: 2 MiB clusters", 512, 0xF4, 1u << 24, 1, 0xF6, 0xF4, true, 2 << 20, 1024, 4096},
    {"0xF1 on 4 KiB sectors: 128 MiB clusters", 4096, 0xF1, 1u << 30, 1, 0xF6, 0xF4, false, 0, 0, 0},
    {"sectors per cluster 3", 512, 3, 100000, 4, 0xF6, 1, false, 0, 0, 0},
    {"sectors per cluster 0", 512, 0, 100000, 4, 0xF6, 1, false, 0, 0, 0},
    {"two clusters per record on 4 KiB", 512, 8, 100000, 4, 2, 1, true, 4096, 8192, 4096},
    {"record size 0", 512, 8, 100000, 4, 0, 1, false, 0, 0, 0},
    {"index block of 3 clusters of 512", 512, 1, 100000, 4, 0xF6, 3, true, 512, 1024, 1536},
    {"MFT cluster at the end", 512, 8, 7999, 1000, 0xF6, 1, false, 0, 0, 0},
    {"MFT cluster just below the end", 512, 8, 7999, 999, 0xF6, 1, true, 4096, 1024, 4096},
    {"bytes per sector 1024", 1024, 4, 100000, 4, 0xF6, 1, true, 4096, 1024, 4096},
    {"bytes per sector 256", 256, 8, 100000, 4, 0xF6, 1, false, 0, 0, 0},
    {"no sectors", 512, 8, 0, 0, 0xF6, 1, false, 0, 0, 0},
};

TEST(NtfsBoot, ParseTable) {
  for (const auto& c : kBoots) {
    auto b = Boot::parse(boot_sector(c.bps, c.spc, c.total, c.mft, c.rec, c.idx));
    ASSERT_EQ(b.has_value(), c.ok) << c.what;
    // A row that was rightly refused has no parsed value to look into.
    if (!b) continue;
    EXPECT_EQ(b->cluster_size(), c.cluster) << c.what;
    EXPECT_EQ(b->record_size, c.record_size) << c.what;
    EXPECT_EQ(b->index_size, c.index_size) << c.what;
  }
}

TEST(NtfsBoot, RefusesShortOrForeignSectors) {
  auto good = boot_sector(512, 8, 100000, 4, 0xF6, 1);
  // One byte short of a sector, which cuts off half of the closing signature.
  EXPECT_FALSE(Boot::parse(std::span(good).first(511)));
  auto oem = good;
  oem[3] = 'M';
  EXPECT_FALSE(Boot::parse(oem));
  auto sig = good;
  sig[0x1FF] = 0;
  EXPECT_FALSE(Boot::parse(sig));
}

TEST(NtfsBoot, PropertyRows) {
  // The sector count is the largest a 64-bit field can hold, so multiplying it by 512 would
  // overflow. The size row below expects UINT64_MAX, not a wrapped product.
  auto b = *Boot::parse(boot_sector(512, 8, UINT64_MAX, 4, 0xF6, 1));
  auto g = props_for(b, "DATA", Version{3, 1});
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].title, "NTFS Information");
  std::vector<std::string> labels;
  for (auto& r : g[0].rows) labels.push_back(r.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Sector Size", "Cluster Size", "MFT Position", "MFT Mirror Position",
                                              "MFT Record Size", "Index Block Size", "Volume Serial", "Volume Name",
                                              "Volume Size", "Major Version", "Minor Version"}));
  // Rows are addressed by their place in the label list above, so reordering the labels means
  // changing these indexes too. The serial is padded to 16 hex digits.
  EXPECT_EQ(g[0].rows[6].value, "0000000000001234");
  EXPECT_EQ(g[0].rows[8].value, std::to_string(UINT64_MAX));
  // MFT cluster 4 times 4096 bytes per cluster: the position is shown in bytes.
  EXPECT_EQ(g[0].rows[2].value, "16384");
  b.serial = 0xABCDEF0123456789;
  EXPECT_EQ(props_for(b, "", std::nullopt)[0].rows[6].value, "ABCDEF0123456789");
  // Without a version there are nine rows instead of eleven, which matches the two version rows
  // being left out.
  EXPECT_EQ(props_for(b, "", std::nullopt)[0].rows.size(), 9u);
}

// ---------------------------------------------------------------- runlists

constexpr uint64_t kBig = 1ull << 40;

TEST(NtfsRuns, DecodeVector) {
  // In a run header the low digit counts the length bytes and the high digit the offset bytes. 11
  // 30 60 is 0x30 clusters at 0x60; 21 10 00 01 is 0x10 clusters at a delta of 0x100 from there,
  // so 0x160.
  EXPECT_EQ(parse_runs(hex("11 30 60 21 10 00 01 00"), kBig), (RunList{{0x60, 0x30}, {0x160, 0x10}}));
  // A negative delta: 16 clusters before the previous start.
  EXPECT_EQ(parse_runs(hex("11 30 60 11 08 F0 00"), kBig), (RunList{{0x60, 0x30}, {0x50, 8}}));
  // A zero header ends the list, so the well-formed run after it must not be read.
  EXPECT_TRUE(parse_runs(hex("00 11 30 60"), kBig).empty());
  // Negative start cluster: nothing, or the runs before it.
  EXPECT_TRUE(parse_runs(hex("21 10 00 80 00"), kBig).empty());
  // The second delta is 0x8000 read as signed, -32768, which would put the start below zero.
  // Decoding stops there and keeps the first run.
  EXPECT_EQ(parse_runs(hex("11 30 60 21 10 00 80 00"), kBig), (RunList{{0x60, 0x30}}));
  // A header with no offset field is a hole.
  EXPECT_EQ(parse_runs(hex("01 05 11 02 10 00"), kBig), (RunList{{std::nullopt, 5}, {0x10, 2}}));
  // Offset field wider than 8 bytes, or no length field.
  EXPECT_TRUE(parse_runs(hex("91 01 00"), kBig).empty());
  // This header has an offset byte but no length bytes, so the run has no size.
  EXPECT_TRUE(parse_runs(hex("10 01 00"), kBig).empty());
  // A run cut off by the end of the bytes.
  EXPECT_TRUE(parse_runs(hex("21 10 00"), kBig).empty());
}

TEST(NtfsRuns, VolumeAndTotalBounds) {
  // Ends exactly at the last cluster, or one past it.
  EXPECT_EQ(parse_runs(hex("11 10 10 00"), 0x20).size(), 1u);
  // Start 0x10 plus length 0x11 ends at 0x21, one cluster past a volume of 0x20.
  EXPECT_TRUE(parse_runs(hex("11 11 10 00"), 0x20).empty());
  // 2^36 clusters of holes in total are kept; one more ends the list.
  EXPECT_EQ(parse_runs(hex("05 FF FF FF FF 0F 01 01"), kBig).size(), 2u);
  // Here the first hole alone is 0x1000000000 = 2^36 clusters and uses up the whole allowance, so
  // the one-cluster hole is dropped. In the case above, the first hole is one cluster smaller and
  // both fit.
  EXPECT_EQ(parse_runs(hex("05 00 00 00 00 10 01 01"), kBig).size(), 1u);
}

// ---------------------------------------------------------------- fixups

// A record of `size` bytes whose sectors end in the check value 0x0102.
Buf fixup_block(size_t size, uint16_t count, uint16_t off = 0x30) {
  // `count` includes the check value itself, so it covers count - 1 sectors: 9 for a 4096-byte
  // record. The array at `off` holds the check value and then one saved word per sector, 0xA000 +
  // i, which differs by sector so that a mix-up in order would show.
  Buf b(size, 0);
  std::memcpy(b.data(), "FILE", 4);
  put_le16(b, 4, off);
  put_le16(b, 6, count);
  put_le16(b, off, 0x0102);
  for (uint16_t i = 0; i + 1 < count; ++i) {
    put_le16(b, off + 2 + 2 * i, uint16_t(0xA000 + i));
    put_le16(b, i * 512 + 510, 0x0102);
  }
  return b;
}

TEST(NtfsFixups, FourKiBRecordHasEightSectorsPatched) {
  auto b = fixup_block(4096, 9);
  ASSERT_TRUE(apply_fixups(b));
  // Each sector's last two bytes must now hold its own saved word instead of the check value.
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(bytes::le16(b, i * 512 + 510), 0xA000 + i);
}

TEST(NtfsFixups, BrokenSequencesRefused) {
  // A count of 1 is the check value alone, with no sector covered.
  auto one = fixup_block(1024, 1);
  EXPECT_FALSE(apply_fixups(one));
  auto torn = fixup_block(4096, 9);
  // Only the eighth and last sector is damaged, so a check that stopped early would miss it.
  put_le16(torn, 7 * 512 + 510, 0x9999);
  EXPECT_FALSE(apply_fixups(torn));
  auto past = fixup_block(1024, 3, 1020);
  EXPECT_FALSE(apply_fixups(past));
  auto too_many = fixup_block(1024, 3);
  // A count of 4 claims three sectors, but 1024 bytes hold only two.
  put_le16(too_many, 6, 4);
  EXPECT_FALSE(apply_fixups(too_many));
  // The offset and count fields take bytes 4 to 7, so seven bytes cannot hold both.
  Buf tiny(7, 0);
  EXPECT_FALSE(apply_fixups(tiny));
}

// ---------------------------------------------------------------- records

// Builds FILE records attribute by attribute.
struct RecordMaker {
  Buf b;
  // Where the next attribute goes. It starts at 0x38 because a 1024-byte record with its array at
  // 0x30 needs three words there, ending at 0x36, and attributes are aligned to 8.
  size_t pos = 0x38;
  // The buffer never grows, so all attributes plus the four-byte end mark must fit in `size`. In
  // `flags`, bit 0 means in use and bit 1 means directory.
  explicit RecordMaker(size_t size = 1024, uint16_t usa = 0x30, uint8_t flags = 1) : b(size, 0) {
    std::memcpy(b.data(), "FILE", 4);
    put_le16(b, 4, usa);
    put_le16(b, 6, uint16_t(size / 512 + 1));
    put_le16(b, 0x10, 7);
    put_le16(b, 0x14, uint16_t(pos));
    b[0x16] = flags;
  }
  // Writes the part shared by both attribute forms, with the name directly behind the fixed
  // header: at 0x40 for nonresident, 0x18 for resident. It moves `pos` past the whole attribute
  // before the value is written, so callers must use the returned start, not `pos`.
  size_t header(uint32_t type, size_t len, bool nonres, std::u16string_view name, uint16_t flags) {
    size_t at = pos;
    put_le32(b, at, type);
    put_le32(b, at + 4, uint32_t(len));
    b[at + 8] = nonres;
    b[at + 9] = uint8_t(name.size());
    put_le16(b, at + 10, uint16_t(nonres ? 0x40 : 0x18));
    put_le16(b, at + 12, flags);
    for (size_t i = 0; i < name.size(); ++i) put_le16(b, at + (nonres ? 0x40 : 0x18) + 2 * i, name[i]);
    pos += len;
    return at;
  }
  RecordMaker& resident(uint32_t type, const Buf& value, std::u16string_view name = u"") {
    // Value offset and total length are both rounded up to 8. With the name "ads" the name ends at
    // 0x1E, so the value goes to 0x20, and three bytes of value give a length of 0x28.
    size_t voff = (0x18 + 2 * name.size() + 7) & ~size_t(7);
    size_t len = (voff + value.size() + 7) & ~size_t(7);
    size_t at = header(type, len, false, name, 0);
    put_le32(b, at + 0x10, uint32_t(value.size()));
    put_le16(b, at + 0x14, uint16_t(voff));
    std::copy(value.begin(), value.end(), b.begin() + at + voff);
    return *this;
  }
  RecordMaker& nonresident(uint32_t type, const Buf& runlist, uint64_t vcn, uint64_t size, uint16_t flags = 0,
                           uint8_t unit = 0, std::u16string_view name = u"") {
    size_t roff = (0x40 + 2 * name.size() + 7) & ~size_t(7);
    size_t len = (roff + runlist.size() + 7) & ~size_t(7);
    size_t at = header(type, len, true, name, flags);
    // First cluster of the stream that this piece covers. It is above zero when the attribute
    // continues a stream begun in another piece.
    put_le64(b, at + 0x10, vcn);
    put_le16(b, at + 0x20, uint16_t(roff));
    // An exponent, not a count: 2 stands for units of 4 clusters.
    b[at + 0x22] = unit;
    // The same number serves as real size and as initialized size, so these streams have no
    // uninitialized tail.
    put_le64(b, at + 0x30, size);
    put_le64(b, at + 0x38, size);
    std::copy(runlist.begin(), runlist.end(), b.begin() + at + roff);
    return *this;
  }
  // Closes the record and then applies the sector protection that apply_fixups undoes. It has to
  // come last, since anything written later over a sector's final two bytes would break the check.
  // Tests that patch a finished record therefore stay away from those bytes unless they want a
  // torn one.
  Buf done() {
    put_le32(b, pos, 0xFFFFFFFF);
    uint16_t usa = bytes::le16(b, 4), n = bytes::le16(b, 6);
    put_le16(b, usa, 0x0042);
    for (uint16_t i = 0; i + 1 < n; ++i) {
      // The real bytes are saved before the check value overwrites them; in the other order they
      // would be lost.
      put_le16(b, usa + 2 + 2 * i, bytes::le16(b, i * 512 + 510));
      put_le16(b, i * 512 + 510, 0x0042);
    }
    return b;
  }
};

// Builds a file name value: 66 fixed bytes followed by the name in UTF-16.
Buf file_name_value(std::u16string_view name, uint8_t ns, uint64_t parent = 5, uint64_t size = 0) {
  Buf v(66 + 2 * name.size(), 0);
  // The top 16 bits hold a sequence number, set to 3 so that a parser which forgets to mask it off
  // returns the wrong parent.
  put_le64(v, 0, parent | (uint64_t(3) << 48));
  // 1 January 1970 counted in 100 ns ticks since 1601.
  put_le64(v, 8, 116444736000000000ull);
  put_le64(v, 0x30, size);
  put_le32(v, 0x38, 0x20);
  v[0x40] = uint8_t(name.size());
  v[0x41] = ns;
  for (size_t i = 0; i < name.size(); ++i) put_le16(v, 0x42 + 2 * i, name[i]);
  return v;
}

Buf std_info_value(uint64_t created, size_t len = 72) {
  Buf v(len, 0);
  put_le64(v, 0, created);
  // Ten million ticks of 100 ns after the 1970 epoch, which must come out as exactly one second.
  put_le64(v, 8, 116444736000000000ull + 10'000'000);
  put_le32(v, 32, 0x21);
  return v;
}

// Takes the record by value because apply_fixups patches it in place, leaving the caller's copy
// still protected. A failure is reported with EXPECT, since ASSERT cannot be used in a function
// that returns a value.
std::vector<Attr> attrs_of(Buf rec) {
  std::vector<Attr> out;
  EXPECT_TRUE(apply_fixups(rec));
  parse_attrs(rec, kBig, out);
  return out;
}

// The later piece comes first in the record, so the runs must be sorted by VCN. Size, unit and
// compression have to come from the piece at VCN 0: 0x2000 rather than 999, and 2^2 = 4 clusters
// rather than 2^6. Each piece's offsets start again from zero, which is why the second run is at
// 0x40 and not 0x60.
TEST(NtfsRecords, StreamMergesPiecesByVcn) {
  auto attrs = attrs_of(RecordMaker()
                            .nonresident(kData, hex("11 10 40 00"), 0x100, 999, 0, 6)
                            .nonresident(kData, hex("11 10 20 00"), 0, 0x2000, 1, 2)
                            .done());
  auto s = stream(attrs, kData, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->runs, (RunList{{0x20, 0x10}, {0x40, 0x10}}));
  EXPECT_EQ(s->size, 0x2000u);
  EXPECT_EQ(s->unit_clusters, 4u);
  EXPECT_TRUE(s->compressed);
  EXPECT_FALSE(stream(attrs, kData, "x"));
}

TEST(NtfsRecords, CompressionUnitExponents) {
  // Exponent 2 gives 4 clusters and 4 gives 16. For a compressed stream, 0 and 6 also come out as
  // 16.
  for (auto [e, clusters] : {std::pair{0, 16}, {2, 4}, {4, 16}, {6, 16}}) {
    auto attrs = attrs_of(RecordMaker().nonresident(kData, hex("11 01 01 00"), 0, 10, 1, uint8_t(e)).done());
    EXPECT_EQ(stream(attrs, kData, "")->unit_clusters, uint64_t(clusters)) << e;
  }
}

TEST(NtfsRecords, AttributeNamesAndMalformedAttributes) {
  auto rec = RecordMaker().resident(kData, hex("01 02 03"), u"ads").resident(kData, hex("09")).done();
  auto attrs = attrs_of(rec);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].name, "ads");
  EXPECT_EQ(*stream(attrs, kData, "ads")->resident, hex("01 02 03"));
  // A resident value reaching past its attribute is dropped; the walk goes on.
  auto bad = RecordMaker().resident(kData, hex("01 02 03")).resident(kFileName, hex("05")).done();
  // 0x38 is the first attribute and 0x10 in it the value length. The spot is not at a sector end,
  // so the fixups still pass and only the attribute walk sees the damage.
  put_le32(bad, 0x38 + 0x10, 500);
  auto kept = attrs_of(bad);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].type_code, kFileName);
}

// ---------------------------------------------------------------- names

TEST(NtfsNames, FileNameLengths) {
  // One byte less than the fixed part of the value.
  EXPECT_FALSE(parse_file_name(Buf(65, 0)));
  auto empty = parse_file_name(Buf(66, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  // The length is given explicitly because the name contains a NUL, at which a plain literal would
  // be cut short.
  auto v = file_name_value(std::u16string_view(u"ab\0c", 4), 1, 0x1234);
  auto e = parse_file_name(v);
  EXPECT_EQ(e->name, std::string("ab\0c", 4));
  EXPECT_EQ(e->parent, 0x1234u);
  // Four characters need 66 + 8 = 74 bytes; with 73 the last character is incomplete.
  v.pop_back();
  EXPECT_FALSE(parse_file_name(v));
}

std::vector<Attr> names_attrs(std::initializer_list<std::pair<std::u16string_view, uint8_t>> names) {
  RecordMaker m;
  for (auto [n, ns] : names) m.resident(kFileName, file_name_value(n, ns));
  return attrs_of(m.done());
}

// Namespace 1 beats 0, and 0 beats the DOS names of namespace 2. A later 3 does not displace an
// earlier 1, and the unknown value 4 still ranks above DOS.
TEST(NtfsNames, BestNameRanks) {
  EXPECT_EQ(best_file_name(names_attrs({{u"DOS~1", 2}, {u"posix", 0}, {u"Win32", 1}}))->name, "Win32");
  EXPECT_EQ(best_file_name(names_attrs({{u"posix", 0}, {u"DOS~1", 2}}))->name, "posix");
  EXPECT_EQ(best_file_name(names_attrs({{u"first", 1}, {u"second", 3}}))->name, "first");
  EXPECT_EQ(best_file_name(names_attrs({{u"odd", 4}, {u"DOS~1", 2}}))->name, "odd");
  EXPECT_FALSE(best_file_name(names_attrs({})));
}

// Entry layout: a 16-byte header, then the key, with the total rounded up to 8. The name "a" makes
// a 68-byte key, so 84 bytes become 88. The record number shares its field with the sequence in
// the top 16 bits.
Buf index_entry(uint64_t record, uint16_t seq, const Buf& key, uint8_t flags = 0) {
  size_t len = (16 + key.size() + 7) & ~size_t(7);
  Buf e(len, 0);
  put_le64(e, 0, record | uint64_t(seq) << 48);
  put_le16(e, 8, uint16_t(len));
  put_le16(e, 10, uint16_t(key.size()));
  e[12] = flags;
  std::copy(key.begin(), key.end(), e.begin() + 16);
  return e;
}

Buf last_entry() {
  Buf e(16, 0);
  put_le16(e, 8, 16);
  // Flag 2 marks the end of the list; such an entry carries no key here.
  e[12] = 2;
  return e;
}

TEST(NtfsNames, IndexEntries) {
  Buf area;
  for (auto& e : {index_entry(64, 2, file_name_value(u"a", 1)), index_entry(5000, 1, file_name_value(u"far", 1)),
                  index_entry(65, 1, file_name_value(u"ns4", 4)), index_entry(66, 9, file_name_value(u"B~1", 2)),
                  last_entry(), index_entry(67, 1, file_name_value(u"after", 1))})
    area.insert(area.end(), e.begin(), e.end());
  std::vector<IdxEntry> out;
  // With a limit of 1000, record 5000 is dropped, as is the name in namespace 4 and whatever
  // follows the end entry. DOS names are kept at this stage.
  parse_index_entries(area, 1000, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[0].record, 64u);
  EXPECT_EQ(out[0].seq, 2u);
  EXPECT_EQ(out[1].name, "B~1");
  std::vector<IdxEntry> none;
  Buf first_last = last_entry();
  auto more = index_entry(64, 2, file_name_value(u"a", 1));
  first_last.insert(first_last.end(), more.begin(), more.end());
  parse_index_entries(first_last, 1000, none);
  EXPECT_TRUE(none.empty());
}

// ---------------------------------------------------------------- LZNT1

TEST(NtfsLznt1, Tokens) {
  // Stored chunk: low 12 bits 9 give the 10 bytes after the header.
  Buf stored = hex("09 30 00 01 02 03 04 05 06 07 08 09 AA");
  EXPECT_EQ(lznt1_decompress(stored, 4096), hex("00 01 02 03 04 05 06 07 08 09"));
  // Compressed chunk of eight literals.
  Buf lits = hex("08 B0 00 61 62 63 64 65 66 67 68");
  // Header 0xB008 has its top bit set for compressed, and its low 12 bits give 8 + 1 = 9 bytes: a
  // flag byte of zero and eight literals.
  EXPECT_EQ(lznt1_decompress(lits, 4096), Buf({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
  // A back-reference before anything was produced ends everything, but the
  // chunk before it stays.
  Buf backref = hex("01 30 41 42 02 B0 01 00 00");
  EXPECT_EQ(lznt1_decompress(backref, 4096), Buf({'A', 'B'}));
  // At 20 bytes into a chunk, 11 length bits: token 0x0805 copies 8 bytes
  // from 2 back.
  Buf split = hex("18 B0 00 61 62 63 64 65 66 67 68 00 69 6A 6B 6C 6D 6E 6F 70 10 71 72 73 74 05 08");
  // The third flag byte, 0x10, marks its fifth item as a token. In 0x0805 the top 5 bits are 1, so
  // the distance is 2, and the low 11 bits are 5, so the length is 8. The copy overlaps its own
  // output, which is why "st" repeats.
  auto out = lznt1_decompress(split, 4096);
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(std::string(out.begin() + 20, out.end()), "stststst");
  // A zero header stops even when more input follows.
  EXPECT_TRUE(lznt1_decompress(hex("00 00 09 30 00 01"), 4096).empty());
  // A single byte is too short for a chunk header.
  EXPECT_TRUE(lznt1_decompress(hex("05"), 4096).empty());
}

TEST(NtfsLznt1, LimitStopsBeforeTheSecondChunk) {
  Buf two;
  for (int c = 0; c < 2; ++c) {
    two.push_back(0xFF);
    two.push_back(0x3F);  // stored chunk of 4096 bytes
    two.insert(two.end(), 4096, uint8_t('a' + c));
  }
  auto out = lznt1_decompress(two, 4096);
  EXPECT_EQ(out.size(), 4096u);
  EXPECT_EQ(out.back(), 'a');
  // With room to spare, both chunks come out and the result ends with the input; a limit of 100
  // cuts inside the first chunk.
  EXPECT_EQ(lznt1_decompress(two, 10000).size(), 8192u);
  EXPECT_EQ(lznt1_decompress(two, 100).size(), 100u);
}

// ---------------------------------------------------------------- stray records

TEST(NtfsLoose, RecordNumberAndData) {
  auto small = RecordMaker()
                   .resident(kStandardInfo, std_info_value(0))
                   .resident(kFileName, file_name_value(u"note.txt", 3, 77, 5))
                   .resident(kData, hex("68 65 6C 6C 6F"))
                   .done();
  // The record number's field at 0x2C lies before the array at 0x30, so it can be set after the
  // record is closed.
  put_le32(small, 0x2C, 1234);
  auto r = loose_record(small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->number, 1234u);
  EXPECT_EQ(r->name, "note.txt");
  EXPECT_EQ(r->parent, 77u);
  // A creation time of zero ticks is reported as absent rather than as a date in 1601.
  EXPECT_FALSE(r->created);
  EXPECT_EQ(r->modified, (Time{1, 0}));
  EXPECT_EQ(r->flags, 0x21u);
  EXPECT_EQ(r->size, 5u);
  EXPECT_EQ(r->data, LooseData(Resident{hex("68 65 6C 6C 6F")}));

  // With the array at 0x2A, its three words run to 0x30 and cover 0x2C, so there is no record
  // number to read.
  auto old_form = RecordMaker(1024, 0x2A).resident(kData, hex("01")).done();
  EXPECT_FALSE(loose_record(old_form)->number);

  auto later = RecordMaker().nonresident(kData, hex("11 10 20 00"), 0x40, 1 << 20).done();
  // The indexes follow the order of alternatives in LooseData. This piece starts at VCN 0x40, so
  // the beginning of the stream is not in the record; the file with an attribute list below gives
  // the same result.
  EXPECT_EQ(loose_record(later)->data.index(), 4u);
  auto packed = RecordMaker().nonresident(kData, hex("11 10 20 00"), 0, 1 << 16, 1, 4).done();
  EXPECT_EQ(loose_record(packed)->data.index(), 3u);
  auto encrypted = RecordMaker().nonresident(kData, hex("11 10 20 00"), 0, 1 << 16, 0x4000).done();
  EXPECT_EQ(loose_record(encrypted)->data.index(), 3u);
  auto plain = RecordMaker().nonresident(kData, hex("11 10 20 01 04 00"), 0, 1 << 16).done();
  auto pr = loose_record(plain);
  EXPECT_EQ(pr->data, LooseData(Runs{{{0x20, 0x10}, {std::nullopt, 4}}}));
  EXPECT_EQ(pr->size, 1u << 16);
  auto listed = RecordMaker().resident(kAttrList, Buf(32, 0)).done();
  EXPECT_EQ(loose_record(listed)->data.index(), 4u);
  auto dir = RecordMaker(1024, 0x30, 3).resident(kAttrList, Buf(32, 0)).done();
  // Flags 3 mark a directory, and that decides the outcome even though an attribute list is
  // present.
  EXPECT_EQ(loose_record(dir)->data.index(), 0u);

  Buf torn = small;
  // Sector 0 no longer ends in the check value, so the whole record is refused.
  put_le16(torn, 510, 0x7777);
  EXPECT_FALSE(loose_record(torn));
}

// ---------------------------------------------------------------- stream reads

// A volume object over memory whose streams are given directly.
struct MemVolume {
  Ntfs vol;
  explicit MemVolume(Buf disk, uint32_t spc = 8)
      : vol(make_mft(spc), "", std::make_shared<io::MemIo>(std::move(disk)), std::nullopt) {}
  // Fills in the geometry by hand, without Boot::parse, so tests can choose cluster sizes freely.
  // The sector count is a fixed claim and does not follow the size of the memory disk.
  static Mft make_mft(uint32_t spc) {
    Mft m;
    m.boot.bytes_per_sector = 512;
    m.boot.sectors_per_cluster = spc;
    m.boot.record_size = 1024;
    m.boot.index_size = 4096;
    m.boot.total_sectors = 1 << 20;
    return m;
  }
};

TEST(NtfsStreams, CompressedUnitsOfEveryKind) {
  // Unit 0 (clusters 0-15) stored whole at cluster 10; unit 1 compressed
  // into one cluster at cluster 40; unit 2 a hole.
  constexpr uint64_t cs = 4096, unit = 16 * cs;
  Buf disk(64 * cs, 0);
  for (size_t i = 0; i < unit; ++i) disk[10 * cs + i] = uint8_t(i * 7);
  Buf packed = hex("08 B0 00 61 62 63 64 65 66 67 68");
  std::copy(packed.begin(), packed.end(), disk.begin() + 40 * cs);
  MemVolume m(disk);
  Stream s;
  // The runs cover 16 + 1 + 31 = 48 clusters, three units. The last hole is shared: 15 clusters
  // fill up unit 1, which marks it as compressed, and 16 make up unit 2.
  s.runs = {{10, 16}, {40, 1}, {std::nullopt, 31}};
  s.size = s.init_size = 3 * unit;
  s.unit_clusters = 16;
  s.compressed = true;
  Buf buf(100);
  // The read crosses a unit border: 36 bytes come from unit 0 and 64 from unit 1, of which 8 are
  // decoded text and the other 56 must be zero.
  ASSERT_EQ(*m.vol.read_s(s, unit - 36, buf), 100u);
  for (size_t i = 0; i < 36; ++i) EXPECT_EQ(buf[i], uint8_t((unit - 36 + i) * 7));
  EXPECT_EQ(std::string(buf.begin() + 36, buf.begin() + 44), "abcdefgh");
  EXPECT_TRUE(std::all_of(buf.begin() + 44, buf.end(), [](uint8_t c) { return c == 0; }));
  // Filled with 0xEE so that zeros prove the hole was written to the buffer, not skipped.
  Buf hole(50, 0xEE);
  ASSERT_EQ(*m.vol.read_s(s, 2 * unit + 10, hole), 50u);
  EXPECT_TRUE(std::all_of(hole.begin(), hole.end(), [](uint8_t c) { return c == 0; }));
}

TEST(NtfsStreams, InitializedSizeAndEnds) {
  Buf disk(16 * 4096, 0xAB);
  MemVolume m(disk);
  Stream s;
  s.runs = {{0, 3}};
  s.size = 10000;
  // Bytes from 6000 on must read as zero although the disk holds 0xAB there.
  s.init_size = 6000;
  s.unit_clusters = 16;
  Buf buf(8000);
  ASSERT_EQ(*m.vol.read_s(s, 0, buf), 8000u);
  EXPECT_EQ(buf[5999], 0xAB);
  EXPECT_TRUE(std::all_of(buf.begin() + 6000, buf.end(), [](uint8_t c) { return c == 0; }));
  // Reading at the exact end returns zero bytes, not an error.
  EXPECT_EQ(*m.vol.read_s(s, 10000, buf), 0u);

  Stream r;
  r.resident = Buf(700, 5);
  r.size = r.init_size = 700;
  Buf ten(10);
  EXPECT_EQ(*m.vol.read_s(r, 699, ten), 1u);
  EXPECT_EQ(*m.vol.read_s(r, 700, ten), 0u);

  Stream big;
  big.runs = {{0, 16}};
  big.size = big.init_size = 5 << 20;
  // The result is capped at 1 MiB of the 5 MiB claimed, although the run covers only 16 * 4096 =
  // 64 KiB.
  EXPECT_EQ(m.vol.stream_bytes(big)->size(), 0x100000u);
}

TEST(NtfsStreams, HostileCompressionUnitRefused) {
  MemVolume m(Buf(4096, 0), 256);  // 128 KiB clusters: 2 MiB units
  Stream s;
  s.runs = {{0, 1}};
  s.size = s.init_size = 1 << 20;
  s.unit_clusters = 16;
  s.compressed = true;
  Buf buf(10);
  // The stream is only 1 MiB long and the read asks for 10 bytes; the refusal comes from the unit
  // size.
  auto r = m.vol.read_s(s, 0, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
}

TEST(NtfsStreams, ReadRunsHolesAndPastTheEnd) {
  Buf disk(8 * 512, 0);
  // Each sector is filled with its number plus one, so a value read back names its sector: 3 is
  // sector 2.
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = uint8_t(i / 512 + 1);
  io::MemIo dev(disk);
  RunList runs{{2, 1}, {std::nullopt, 1}, {5, 1}};
  Buf buf(4 * 512, 0xEE);
  // Starting 256 bytes in, the buffer gets the last 256 bytes of sector 2, then 512 of hole, then
  // sector 5 from 768 to 1279.
  ASSERT_TRUE(read_runs(dev, runs, 512, 256, buf));
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[256], 0);
  EXPECT_EQ(buf[256 + 512], 6);
  EXPECT_EQ(buf[256 + 1024], 0);  // past the last run
  // Cluster 100 starts at byte 51200 of a 4096-byte disk, so the read fails instead of giving
  // zeros as it does past the last run.
  RunList off_disk{{100, 1}};
  EXPECT_FALSE(read_runs(dev, off_disk, 512, 0, buf));
}

// ---------------------------------------------------------------- $SDS walk

// An $SDS entry: hash, id, offset, length, then the descriptor bytes.
void put_sds(Buf& sds, uint64_t at, uint32_t id, uint32_t len, uint64_t offset_field) {
  put_le32(sds, at + 4, id);
  // Passed separately from `at` so that a mirror copy can name a place other than its own.
  put_le64(sds, at + 8, offset_field);
  put_le32(sds, at + 16, len);
  // The pattern depends on the id, so the first byte after the 20-byte header is id + 20 and shows
  // which entry was found.
  for (uint32_t i = 20; i < len; ++i) sds[at + i] = uint8_t(id + i);
}

TEST(NtfsSecurity, SdsWalkSkipsPaddingMirrorsAndDamage) {
  constexpr uint64_t block = 0x40000;
  Buf sds(3 * block + 0x1000, 0);
  put_sds(sds, 0, 0x100, 0x98, 0);
  // The first entry is 0x98 bytes long and the next starts at the following multiple of 16, 0xA0.
  put_sds(sds, 0xA0, 0x101, 0x30, 0xA0);
  put_sds(sds, block, 0x100, 0x98, 0);            // the mirror copy names the first block
  put_sds(sds, 2 * block, 0x102, 0x40, 2 * block);
  // One sector per cluster, so the run length below is simply the stream size divided by 512.
  MemVolume m(sds, 1);
  Stream s;
  s.runs = {{0, sds.size() / 512}};
  s.size = s.init_size = sds.size();
  // To reach this id the walk must get over the zeros after the second entry and over the mirror
  // block, whose entry gives offset 0 while lying at 0x40000.
  auto d = m.vol.sds_lookup(s, 0x102);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 0x40u - 20);
  EXPECT_EQ((*d)[0], uint8_t(0x102 + 20));
  EXPECT_EQ(m.vol.sds_lookup(s, 0x101)->size(), 0x30u - 20);
  EXPECT_FALSE(m.vol.sds_lookup(s, 0x999));
}

}  // namespace
