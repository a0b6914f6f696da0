// Real files of many types, each written by the tool that makes it, laid on
// a drive as a used disk holds them: back to back from sector to sector,
// with 64 KiB of zeros between them and with 64 KiB of random data between
// them, over chunk sizes that put files across the pass's chunk boundaries.
// Each file is found at its start with its type, never shorter than it is
// up to its last nonzero byte (no data lost: zero bytes at a file's end
// look on a drive like the zeros after it), never reaching into the next
// file (no two files merged), and no find of its type starts inside it (no
// file split in two).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftscan.hpp"
#include "tests/carve/drive.hpp"
#include "tests/carve/feed.hpp"

namespace quorlin::scan::ftscan {
namespace {

using filetypes::code;
using namespace testing;

enum Layout { TIGHT, ZEROS, RANDOM };

struct Kind {
  const char* code;
  std::vector<const char*> files;
  // Random data between two files of the type: a file without parser ends
  // at the next start of its type after a full sector only when its row of
  // the closing table says so; the rows of types the table does not list
  // (the default row) let such a start pass, so the file runs on into the
  // next, and an archive made of tar members must let it pass (a member
  // header after a full block is the archive's own data).
  bool random_between = true;
  // A dynamic virtual disk ends with a copy of the footer it begins with:
  // a find of its own inside the file (the file itself comes out whole).
  // A tar archive's member headers are tar starts too, but they are the
  // archive's data and no finds of their own, even one that follows a
  // member whose data ends in empty records.
  bool inner_finds = false;
};

const Kind kKinds[] = {
    {"TTA", {"s1.tta", "s2.tta", "s3.tta"}, false},
    {"RM", {"v1.rm", "v2.rm"}, false},
    {"SWF", {"v1.swf", "v2.swf"}},
    {"WMA", {"s1.wma", "s2.wma"}, false},
    {"WMV", {"v1.wmv", "v2.wmv"}},
    {"C01D", {"s1.flac", "s2.flac"}},
    {"OGG", {"s1.ogg", "s2.ogg"}},
    {"MPC", {"s1.mpc", "s2.mpc"}, false},
    {"PPM", {"p1.ppm", "p2.ppm"}, false},
    {"PGM", {"p1.pgm", "p2.pgm"}, false},
    {"PBM", {"p1.pbm", "p2.pbm"}, false},
    {"PICT", {"p1.pict", "p2.pict"}},
    {"PSD", {"p1.psd", "p2.psd"}},
    {"ICO", {"p1.ico", "p2.ico"}},
    {"SGI", {"p1.sgi", "p2.sgi"}},
    {"_VHD", {"d1.vhd", "d2.vhd"}, false, true},
    {"R_V1", {"t1.tar", "t2.tar"}, false},
    {"BZ2", {"b1.bz2", "b2.bz2"}},
    {"_LIB", {"e1.elf", "e2.elf"}},  // position-independent programs are shared objects
    {"ARJ", {"a1.arj", "a2.arj"}, false},
    {"PR_5", {"m1.szdd", "m2.szdd"}},
    {"TLB", {"t1.tlb", "t2.tlb"}},
    {"CPIO", {"c1.cpio", "c2.cpio"}},
    {"XZ", {"x1.xz", "x2.xz"}},
    {"HIVF", {"w1.webarchive", "w2.webarchive"}},  // written by Python's plistlib
    {"AIF", {"q1.aif", "q2.aif"}},                 // half a second of silence inside
    {"AU", {"q1.au", "q2.au", "u1.au", "u2.au"}},  // the same sounds as Sun audio
    {"7Z", {"z1.7z", "z2.7z"}},
    {"RLE", {"p1.rle", "p2.rle"}, false},
    {"ICM", {"i1.icc", "i2.icc", "i3.icc"}},
    {"PFM", {"f1.pfm", "f2.pfm"}},
    {"_NEW", {"w1.aud", "w2.aud"}, false},  // ffmpeg's Westwood sound
    {"PRN", {"e1.prn", "e2.prn"}, false},   // netpbm's Epson printer data
    {"OCAD", {"g1.dxf", "g2.dxf"}, false},  // pstoedit's DXF drawings, old format
    {"OCAD", {"h1.dxf", "h2.dxf"}, false},  // and newer, a comment line first
};

// The files one after another from sector 8192, each padded to its
// sector's end and followed by the layout's gap, then 128 KiB of zeros.
struct Drive {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> at;  // where each file starts
  uint64_t end_of_files = 0;
};

Drive lay_out(const std::vector<std::vector<uint8_t>>& files, Layout layout, const std::vector<uint8_t>& random) {
  Drive d;
  d.bytes.assign(8192, 0);
  for (const auto& f : files) {
    d.at.push_back(d.bytes.size());
    d.bytes.insert(d.bytes.end(), f.begin(), f.end());
    d.bytes.resize((d.bytes.size() + 511) / 512 * 512, 0);
    if (layout == ZEROS) d.bytes.resize(d.bytes.size() + 65536, 0);
    if (layout == RANDOM) d.bytes.insert(d.bytes.end(), random.begin(), random.end());
  }
  d.end_of_files = d.bytes.size();
  d.bytes.resize(d.bytes.size() + 128 * 1024, 0);
  return d;
}

// The length of a file up to its last nonzero byte.
uint64_t data_length(const std::vector<uint8_t>& f) {
  uint64_t n = f.size();
  while (n > 0 && f[n - 1] == 0) --n;
  return n;
}

TEST(Layouts, FilesComeOutWholeNeverMergedNorSplit) {
  const auto random = fixture_file("carve_layouts", "random.bin");
  ASSERT_EQ(random.size(), 65536u);
  for (const auto& k : kKinds) {
    std::vector<std::vector<uint8_t>> files;
    for (const char* name : k.files) {
      files.push_back(fixture_file("carve_layouts", name));
      ASSERT_GE(files.back().size(), 512u) << name;
    }
    for (Layout layout : {TIGHT, ZEROS, RANDOM}) {
      if (layout == RANDOM && !k.random_between) continue;
      const Drive d = lay_out(files, layout, random);
      const auto& drive = d.bytes;
      const auto& at = d.at;
      const uint64_t end_of_files = d.end_of_files;
      for (uint64_t chunk : {uint64_t(65536), uint64_t(1) << 20}) {
        const auto hits = carve(drive, chunk);
        for (size_t i = 0; i < files.size(); ++i) {
          SCOPED_TRACE(std::string(k.code) + " " + k.files[i] + " layout " + std::to_string(layout) + " chunk " +
                       std::to_string(chunk));
          const Hit* h = hit_at(hits, at[i]);
          ASSERT_NE(h, nullptr);
          EXPECT_EQ(h->type_code, code(k.code));
          EXPECT_GE(h->size, data_length(files[i]));
          const uint64_t next = i + 1 < files.size() ? at[i + 1] : end_of_files + 65536;
          EXPECT_LE(h->start + h->size, next);
          if (k.inner_finds) continue;
          for (const auto& x : hits)
            if (x.type_code == h->type_code && x.start > at[i] && x.start < at[i] + files[i].size())
              ADD_FAILURE() << "a find of the type at " << x.start << " inside the file at " << at[i];
        }
      }
    }
  }
}

// Each file alone on the drive, followed by zeros to the end of the range:
// the zeros are a zero region and a file without parser ends where that
// region begins, so the region must not begin inside the file, also where
// the file's last sectors look empty by the words a sector is classed by
// but still hold bytes (a Windows Media file's index after the zeros that
// pad its last packet).
TEST(Layouts, AFileBeforeZerosAtTheEndOfTheRangeKeepsItsLastBytes) {
  for (const auto& k : kKinds)
    for (const char* name : k.files) {
      const auto file = fixture_file("carve_layouts", name);
      const Drive d = lay_out({file}, TIGHT, {});
      const auto hits = carve(d.bytes, 1 << 20);
      SCOPED_TRACE(std::string(k.code) + " " + name);
      const Hit* h = hit_at(hits, d.at[0]);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->type_code, code(k.code));
      EXPECT_GE(h->size, data_length(file));
      EXPECT_LE(h->start + h->size, d.end_of_files + 65536);
    }
}

// A file and the file of another kind after it: in each layout the first
// comes out whole at its start with its code and ends before the second,
// which is found at its own start with its own code.
struct Pair {
  const char *code, *file, *next_code, *next;
};

void expect_each_ends_before_next(std::initializer_list<Pair> pairs) {
  const auto random = fixture_file("carve_layouts", "random.bin");
  for (const auto& p : pairs) {
    const std::vector<std::vector<uint8_t>> files = {fixture_file("carve_layouts", p.file),
                                                     fixture_file("carve_layouts", p.next)};
    for (Layout layout : {TIGHT, ZEROS, RANDOM}) {
      const Drive d = lay_out(files, layout, random);
      const auto hits = carve(d.bytes, 1 << 20);
      SCOPED_TRACE(std::string(p.file) + " then " + p.next + " layout " + std::to_string(layout));
      const Hit* h = hit_at(hits, d.at[0]);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->type_code, code(p.code));
      EXPECT_GE(h->size, data_length(files[0]));
      EXPECT_LE(h->start + h->size, d.at[1]);
      const Hit* n = hit_at(hits, d.at[1]);
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->type_code, code(p.next_code));
    }
  }
}

// Formats that hold files of other types (a tar archive its members, a
// Photoshop image its thumbnail and XMP text) are not ended by every start
// inside them, but a file of another kind that follows them on the drive
// ends them: they never run on into it, whatever lies between.
TEST(Layouts, ContainersEndAtTheNextFileOfAnotherKind) {
  expect_each_ends_before_next({
      {"R_V1", "t1.tar", "BZ2", "b1.bz2"},
      {"R_V1", "t2.tar", "_LIB", "e1.elf"},
      {"PSD", "p1.psd", "BZ2", "b2.bz2"},
      {"PSD", "p2.psd", "_LIB", "e2.elf"},
  });
}

// Compressed sound and video whose pages or packets end in zeros here and
// there (Ogg and ASF padding, FLAC silence) and compressed archives hold no
// sound of another kind: a WAVE or Ogg sound that follows one ends it, also
// right after a sector full to its end (random data, or the file's own last
// sector), instead of the first running on through the second.
TEST(Layouts, CompressedFilesEndAtTheNextSoundOfAnotherKind) {
  expect_each_ends_before_next({
      {"OGG", "s1.ogg", "WAV", "s1.wav"},
      {"OGG", "s2.ogg", "C01D", "s1.flac"},
      {"C01D", "s2.flac", "WAV", "s2.wav"},
      {"WMV", "v1.wmv", "WAV", "s1.wav"},
      {"WMV", "v2.wmv", "OGG", "s1.ogg"},
      {"BZ2", "b1.bz2", "OGG", "s2.ogg"},
  });
}

}  // namespace
}  // namespace quorlin::scan::ftscan
