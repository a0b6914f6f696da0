// FAT and exFAT directory records: sectors that the carver's directory
// statistics accept, gathered into runs of consecutive sectors of one
// directory. Cheap byte tests keep the full parse off most sectors, and the
// two parse states are kept and reused, so that a sector which matches
// nothing allocates nothing.
#include <algorithm>
#include <array>
#include <string_view>
#include <zlib.h>

#include "quorlin/bytes.hpp"
#include "quorlin/carve/text.hpp"
#include "quorlin/carve/checkers/ckfat.hpp"
#include "quorlin/scan/record_scans.hpp"

namespace quorlin::scan::scnitems {

namespace ckfat = ftscan::ckfat;
using bytes::le16;
using bytes::le32;

namespace {

// Limits no real drive reaches: directory runs kept, cluster numbers kept
// per run, and roots known from boot sectors.
constexpr size_t kMaxDirs = 1 << 20, kMaxClusters = 1 << 16, kMaxRoots = 4096;

bool long_name(Bytes e) { return e[11] == 0x0F && le16(e, 26) == 0; }

// Characters no FAT short name may hold: controls and "*/:<>?\|. A table,
// as this runs on every sector of the drive.
constexpr std::array<bool, 256> kNotInName = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (char c : std::string_view("\"*/:<>?\\|")) t[static_cast<uint8_t>(c)] = true;
  return t;
}();

// Faults of an entry's attribute byte as the directory statistics count
// them: a bit above the six known ones, and the label bit with others.
constexpr std::array<uint8_t, 256> kAttributeFaults = [] {
  std::array<uint8_t, 256> t{};
  for (size_t a = 0; a < 256; ++a) t[a] = uint8_t((a >= 0x40) + ((a & 0x08) && (a & 0x3F) != 0x08));
  return t;
}();

constexpr uint8_t kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The penalty points an entry's attribute byte costs at least: its faults
// and, above 99, a bad time. 0x0F may be a long name, which costs nothing.
constexpr std::array<uint16_t, 256> kAttributePoints = [] {
  std::array<uint16_t, 256> t{};
  for (size_t a = 0; a < 256; ++a) t[a] = a == 0x0F ? 0 : uint16_t(kAttributeFaults[a] * 115 + (a > 99) * 143);
  return t;
}();

// The bound from the attribute bytes alone: on text and most other data it
// settles the sector at once. Every entry with attribute 0x0F is taken for
// a long name (the most it can add), at most 16 entries divide the
// penalties, and the sum of the penalties' quotients is at most one above
// the quotient of their sum.
bool fat_attributes_hopeless(Bytes b) {
  int points = 0, longs = 0, dots = 0;
  for (size_t k = 0; k < 16; ++k) {
    const uint8_t* e = b.data() + k * 32;
    const uint8_t a = e[11];
    points += kAttributePoints[a];
    longs += a == 0x0F;
    dots |= ((a & 0x10) != 0) & (e[0] == '.');
  }
  return !dots && longs * 300 / 16 - (points / 16 - 1) < -100;
}

}  // namespace

// The sector's names hold few characters no FAT name may hold (at most 16
// entries count, so more than 16 such characters fail at once), and the
// sector's entries, scored from their attribute bytes, name characters and
// dates alone, can still reach the score a directory sector needs. Those
// counts only ever add faults that the full statistics count too, and no
// entry is left out that could raise the score (long names are counted,
// dot entries let the sector through), so a rejected sector is one the full
// statistics would reject: the check changes no result, it only keeps text
// and other data off the full parse. This runs on every sector of the drive.
bool fat_precheck(Bytes b) {
  if (fat_attributes_hopeless(b)) return false;
  int n = 0, bad = 0, longs = 0, attributes = 0, chars = 0, times = 0;
  bool dots = false;
  for (size_t k = 0; k < 16; ++k) {
    const uint8_t* e = b.data() + k * 32;
    if (long_name(Bytes(e, 32))) {
      ++longs;
      continue;
    }
    if (bytes::all_equal(Bytes(e, 12), 0)) continue;
    ++n;
    int head = 0, tail = 0;
    for (size_t i = 0; i < 8; ++i) head += kNotInName[e[i]];
    for (size_t i = 8; i < 11; ++i) tail += kNotInName[e[i]];
    bad += head + tail;
    if (bad > 16) return false;
    const uint8_t a = e[11];
    attributes += kAttributeFaults[a];
    if ((a & 0x10) && e[0] == '.' && (e[1] == ' ' || e[1] == '.') && bytes::all_equal(Bytes(e + 2, 6), ' ')) {
      dots = true;
      continue;
    }
    // A label's extension is not checked; the rest of a name is.
    chars += head + ((a & 0x3F) == 0x08 ? 0 : tail);
    const uint16_t t = le16(Bytes(e, 32), 22), d = le16(Bytes(e, 32), 24);
    const uint32_t month = (d >> 5) & 0xF, day = d & 0x1F;
    times += (t & 0xC79E) == 0xC79E || month == 0 || month > 12 || day > kMonthDays[month - 1];
    times += a > 99;
  }
  if (n < 1 || (n > 1 && bad > n)) return false;
  if (dots) return true;
  // At most 16 - longs entries divide the penalties, which makes each no larger.
  const int most = 16 - longs;
  return longs * 300 / 16 - (attributes * 115 / most + chars * 150 / most + times * 143 / most) >= -100;
}

namespace {

// The points an entry-type byte scores against exFAT: 2 for a type code
// above 15, 1 for one below the least its kind of entry uses.
constexpr std::array<uint8_t, 256> kTypePoints = [] {
  std::array<uint8_t, 256> t{};
  for (size_t c = 0; c < 256; ++c) {
    const size_t code = c & 0x1F, low = (c & 0x60) == 0 ? 7 : 3;
    t[c] = uint8_t(code > 15 ? 2 : code >= low);
  }
  return t;
}();

// The entry-type bytes of the sector's entries look like exFAT's: they
// score below 9. The score only grows, so the test ends once it fails: on
// text and other data that is within the first half of the entries.
bool exfat_precheck(Bytes b) {
  int score = 0;
  for (size_t k = 0; k < 8; ++k) score += kTypePoints[b[k * 32]];
  if (score >= 9) return false;
  for (size_t k = 8; k < 16; ++k) score += kTypePoints[b[k * 32]];
  return score < 9;
}

int room(size_t k) { return k < 7 ? 2 : k < 13 ? 3 : 4; }

// Entries that repeat one name or one cluster over and over: a sector of
// some other data that only looks like a directory.
bool repetitive(Bytes b) {
  uint32_t names[16], clusters[16];
  size_t n = 0, N = 0, c = 0, C = 0;
  for (size_t k = 0; k < 16; ++k) {
    Bytes e = b.subspan(k * 32, 32);
    if (bytes::all_equal(e, 0) || long_name(e) || e[0] == 0x05) continue;
    uint32_t crc = uint32_t(crc32(0, e.data(), 11));
    N += std::find(names, names + n, crc) != names + n;
    names[n++] = crc;
    uint32_t cl = uint32_t(le16(e, 20)) << 16 | le16(e, 26);
    if (cl > 1 && ((e[11] & 0x10) || le32(e, 28) != 0)) {
      C += std::find(clusters, clusters + c, cl) != clusters + c;
      clusters[c++] = cl;
    }
  }
  auto rep = [](size_t k, size_t same) { return k >= 3 && k <= room(k) * same; };
  return rep(n, N) || rep(c, C) || rep(n + c, N + C);
}

// The boot-loader files whose names a FAT sector carries, as mask bits.
uint64_t loader_bits(Bytes b) {
  static constexpr const char* kNames[] = {"BOOTX64 EFI", "GRUBX64 EFI", "FATBOOT SYS", "LDLINUX SYS",
                                           "ELILO~1 CON", "BOOTMENUEXE", "BOOTWIZ SYS", "STAGE1     ",
                                           "STAGE2     ", "SSDFLASHEXE", "EASYREC EXE"};
  uint64_t mask = 0;
  for (size_t k = 0; k < 16; ++k) {
    const uint8_t* e = b.data() + k * 32;
    if (e[0] <= 0x20) continue;
    for (size_t i = 0; i < std::size(kNames); ++i)
      if (std::memcmp(e, kNames[i], 11) == 0) mask |= uint64_t(1) << i;
  }
  return mask;
}

// A lone exFAT entry that is one type byte and zeros.
bool lone_type_byte(Bytes b) {
  int found = 0;
  bool lone = false;
  for (size_t k = 0; k < 16; ++k) {
    Bytes e = b.subspan(k * 32, 32);
    if (bytes::all_equal(e, 0)) continue;
    ++found;
    lone = e[0] != 0 && bytes::all_equal(e.subspan(1), 0);
  }
  return found == 1 && lone;
}

void append(std::vector<uint32_t>& to, const std::vector<uint32_t>& from) {
  size_t take = std::min(from.size(), kMaxClusters - std::min(to.size(), kMaxClusters));
  to.insert(to.end(), from.begin(), from.begin() + take);
}

}  // namespace

bool FatDirs::may_take(Bytes b) {
  if (b.size() < 512) return false;
  Bytes s = b.first(512);
  // A sector of zeros has no entry to keep in either form.
  return fat_precheck(s) || (exfat_precheck(s) && !bytes::all_equal(s, 0));
}

struct FatDirs::Dir {
  std::vector<uint32_t> subfolders, files;
  std::vector<uint16_t> label;
  uint64_t position = 0, mask = 0;
  uint32_t kind = 0, length = 0, own = 0, parent = 0, highest = 0;
  int32_t quality = 0;
};

struct FatDirs::Parse {
  ckfat::Ds fat, exfat;
  Parse() { exfat.mode = ckfat::kModeExfat; }
};

FatDirs::FatDirs() : parse_(std::make_unique<Parse>()) {}
FatDirs::~FatDirs() = default;

void FatDirs::add_root(uint64_t position) {
  if (roots_.size() < kMaxRoots && std::find(roots_.begin(), roots_.end(), position) == roots_.end())
    roots_.push_back(position);
}

void FatDirs::close_counts() {
  if (total_ > 0 && !dirs_.empty()) {
    auto words = scnmeta::summary(ages_, uint64_t(total_));
    dirs_.back().files.insert(dirs_.back().files.end(), words.begin(), words.end());
    memory_ += words.size() * 4;
  }
  if (total_ >= 0) {
    total_ = -1;
    ages_ = {};
  }
}

void FatDirs::push(Bytes b, uint64_t p) {
  if (b.size() < 512) return;
  Bytes s = b.first(512);
  ckfat::Ds* ds = nullptr;
  int32_t q = 0;
  if (fat_precheck(s)) {
    parse_->fat.parse(s, 512);
    if (parse_->fat.non_empty == 0) return;
    q = parse_->fat.quality();
    if (q >= -100) ds = &parse_->fat;
  }
  if (!ds) {
    if (!exfat_precheck(s)) return;
    parse_->exfat.parse(s, 512);
    q = parse_->exfat.quality();
    if (q < -100 || parse_->exfat.non_empty == 0) return;
    ds = &parse_->exfat;
  }
  const bool fat = ds == &parse_->fat;
  const uint32_t kind = fat ? 32 : 64;
  uint32_t own = 0, parent = 0, highest = ds->highest_cluster;
  if (fat) {
    own = ds->have_dot && ds->dot_position == 0 ? uint32_t(ds->dot_cluster) : 0;
    parent = uint32_t(ds->dotdot_cluster);
    highest = ds->dot_entries >= 2 ? ds->highest_cluster : 0;
  }
  if (!dirs_.empty() && own == 0 && dirs_.back().position + dirs_.back().length == p && dirs_.back().kind == kind) {
    Dir& d = dirs_.back();
    d.quality = int32_t((int64_t(d.quality) * d.length + int64_t(q) * 512) / (int64_t(d.length) + 512));
    d.highest = std::max(d.highest, highest);
    d.length += 512;
    size_t before = d.subfolders.size() + d.files.size();
    append(d.subfolders, ds->folder_clusters);
    append(d.files, ds->file_clusters);
    memory_ += (d.subfolders.size() + d.files.size() - before) * 4;
    if (fat) d.mask |= loader_bits(s);
  } else {
    const bool root = fat && std::find(roots_.begin(), roots_.end(), p) != roots_.end();
    if (q < -10 && !root) return;
    if (fat && ds->dot_entries == 0 && ds->long_names == 0) {
      if (repetitive(s)) return;
      recover::text::TextState st;
      if (recover::text::is_text(false, s, 512, st) > 31) return;
    }
    if (!fat && lone_type_byte(s)) return;
    if (dirs_.size() >= kMaxDirs) return;
    close_counts();
    Dir d;
    append(d.subfolders, ds->folder_clusters);
    append(d.files, ds->file_clusters);
    if (ds->label && fat) {
      Bytes l = ds->label->bytes;
      size_t n = l.size();
      while (n && l[n - 1] <= 0x20) --n;
      d.label = label_units(l.first(n));
    } else if (ds->label) {
      const auto& u = ds->label->bytes;
      for (size_t i = 0; i + 1 < u.size(); i += 2) d.label.push_back(uint16_t(u[i] | u[i + 1] << 8));
      while (!d.label.empty() && d.label.back() == 0) d.label.pop_back();
    }
    d.position = p;
    d.mask = fat ? loader_bits(s) : 0;
    d.kind = kind;
    d.length = 512;
    d.own = own, d.parent = parent, d.highest = highest;
    d.quality = q;
    memory_ += sizeof(Dir) + (d.subfolders.size() + d.files.size()) * 4 + d.label.size() * 2;
    dirs_.push_back(std::move(d));
  }
  for (auto [size, time] : ds->file_details) {
    if (size == 0) continue;
    total_ += int64_t(std::min<uint64_t>(size, INT64_MAX / 4));
    ++ages_[scnmeta::age_bucket(now, time)];
  }
}

std::vector<ScanRecord> FatDirs::finish() {
  close_counts();
  std::vector<ScanRecord> out;
  out.reserve(dirs_.size());
  for (const Dir& d : dirs_) {
    std::vector<uint8_t> p(52 + 4 * (d.subfolders.size() + d.files.size()) + 2 * d.label.size());
    std::span<uint8_t> o(p);
    bytes::put_le32(o, 0, uint32_t(d.subfolders.size()));
    bytes::put_le32(o, 4, uint32_t(d.files.size()));
    bytes::put_le32(o, 8, uint32_t(d.label.size()));
    bytes::put_le64(o, 12, d.position);
    bytes::put_le32(o, 20, d.kind);
    bytes::put_le32(o, 24, d.length);
    bytes::put_le32(o, 28, d.own);
    bytes::put_le32(o, 32, d.parent);
    bytes::put_le32(o, 36, d.highest);
    bytes::put_le32(o, 40, uint32_t(d.quality));
    bytes::put_le64(o, 44, d.mask);
    size_t at = 52;
    for (uint32_t c : d.subfolders) bytes::put_le32(o, at, c), at += 4;
    for (uint32_t c : d.files) bytes::put_le32(o, at, c), at += 4;
    for (uint16_t u : d.label) bytes::put_le16(o, at, u), at += 2;
    out.push_back({0x102, std::move(p)});
  }
  dirs_.clear();
  return out;
}

std::vector<uint16_t> label_units(Bytes b) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < b.size();) {
    uint8_t c = b[i];
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4
             : (c & 0xFC) == 0xF8 ? 5 : (c & 0xFE) == 0xFC ? 6 : 0;
    bool ok = n != 0 && i + n <= b.size();
    uint32_t cp = n == 1 ? c : n ? c & (0x7F >> n) : 0;
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (b[i + k] & 0xC0) == 0x80;
      cp = cp << 6 | (b[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(0x20);
      ++i;
      continue;
    }
    out.push_back(uint16_t(cp));
    i += n;
  }
  return out;
}

}  // namespace quorlin::scan::scnitems
