// The ISO 9660 reader over discs made by xorriso and genisoimage (and one
// made elsewhere), compared with isoinfo and The Sleuth Kit's fls/icat/istat;
// hand-damaged copies for the records no tool writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include "quorlin/bytes.hpp"
#include "quorlin/fs/dispatch.hpp"
#include "quorlin/fs/iso9660/format.hpp"
#include "quorlin/util.hpp"
#include "tests/support/fixture.hpp"

namespace quorlin::fs::iso9660 {
namespace {

using quorlin::tests::fixture;
using quorlin::tests::fixture_dir;
using quorlin::tests::run_command;

std::string iso(const std::string& name) { return fixture("iso9660", name); }

std::unique_ptr<FileSystem> open_path(const std::string& path) {
  auto dev = io::FileIo::open(path);
  EXPECT_TRUE(dev) << path;
  if (!dev) return nullptr;
  auto fs = fs::open(*dev);
  EXPECT_TRUE(fs) << path << ": " << (fs ? "" : fs.error().message);
  return fs ? std::move(*fs) : nullptr;
}

// isoinfo shows identifiers as stored: "HELLO.TXT;1", "README.;1"; on a
// disc without version numbers "semi;colon.txt" is the whole name.
std::string cut_version(std::string name) {
  auto semi = name.rfind(';');
  if (semi != std::string::npos && name.find_first_not_of("0123456789", semi + 1) == std::string::npos) {
    name.resize(semi);
    if (!name.empty() && name.back() == '.') name.pop_back();
  }
  return name;
}

// One listed entry as both sides can tell it: full path, first extent,
// size (files only), folder flag and link target.
using Listed = std::tuple<std::string, uint32_t, uint64_t, bool, std::string>;

void walk(FileSystem& fs, FileId dir, const std::string& prefix, std::vector<Listed>& out,
          std::map<std::string, FileEntry>* files = nullptr, int depth = 0) {
  auto list = fs.list(dir);
  ASSERT_TRUE(list) << prefix << ": " << list.error().message;
  for (const auto& e : *list) {
    const std::string path = prefix + e.name;
    out.emplace_back(path, uint32_t(e.id), e.is_dir ? 0 : e.size, e.is_dir, e.link.value_or(""));
    if (files && !e.is_dir) files->emplace(path, e);
    if (e.is_dir && depth < 32) walk(fs, e.id, path + "/", out, files, depth + 1);
  }
}

std::vector<Listed> ours(const std::string& path, std::map<std::string, FileEntry>* files = nullptr) {
  std::vector<Listed> out;
  auto fs = open_path(path);
  if (fs) walk(*fs, fs->root(), "/", out, files);
  std::sort(out.begin(), out.end());
  return out;
}

// isoinfo -l: "Directory listing of /docs/" headers, then one line per
// record: mode, links, uid, gid, size, date, "[ extent flags]", name (and
// " -> target" for a Rock Ridge link).
std::vector<Listed> isoinfo(const std::string& path, const std::string& flags) {
  int st = 0;
  std::string raw = run_command("isoinfo -l " + flags + " -i '" + path + "' 2>&1", &st);
  EXPECT_EQ(st, 0) << raw;
  // isoinfo writes Joliet names in Latin-1 (it knows no UTF-8).
  std::string out;
  if (flags.find("-J") != std::string::npos) {
    for (unsigned char c : raw) util::append_utf8(out, c);
  } else {
    out = raw;
  }
  std::vector<Listed> listed;
  std::string dir;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    static const std::string kHeader = "Directory listing of ";
    if (l.rfind(kHeader, 0) == 0) {
      dir = l.substr(kHeader.size());
      continue;
    }
    auto open = l.find('[');
    if (open == std::string::npos || l.size() < 10) continue;
    std::istringstream head(l.substr(0, open));
    std::string mode, month, day, year;
    uint64_t links = 0, uid = 0, gid = 0, size = 0;
    if (!(head >> mode >> links >> uid >> gid >> size >> month >> day >> year)) continue;
    std::istringstream tail(l.substr(open + 1));
    uint32_t extent = 0;
    std::string flag_text;
    tail >> extent >> flag_text;
    std::string rest;
    std::getline(tail, rest);
    if (!rest.empty() && rest[0] == ']') rest.erase(0, 1);
    rest.erase(0, rest.find_first_not_of(' '));
    if (!rest.empty() && rest.back() == ' ') rest.pop_back();
    std::string link;
    if (auto arrow = rest.find(" -> "); arrow != std::string::npos) {
      link = rest.substr(arrow + 4);
      rest.resize(arrow);
    }
    if (rest == "." || rest == "..") continue;
    const bool is_dir = mode[0] == 'd';
    const std::string name = flags.find("-R") != std::string::npos ? rest : cut_version(rest);
    // isoinfo lists each record of a file kept in several extents; they
    // follow one another and make one file.
    if (!is_dir && !listed.empty() && std::get<0>(listed.back()) == dir + name) {
      std::get<2>(listed.back()) += size;
      continue;
    }
    listed.emplace_back(dir + name, extent, is_dir ? 0 : size, is_dir, link);
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

struct IsoCase {
  const char* image;
  const char* isoinfo_flags;  // how isoinfo is told to read the tree we list
};

// A disc with Rock Ridge lists its primary tree with Rock Ridge names, also
// when it has a Joliet tree too.
constexpr IsoCase kDiscs[] = {
    {"plain.iso", ""}, {"joliet.iso", "-J -j iso8859-1"}, {"rr.iso", "-R"}, {"jrr.iso", "-R"},
    {"boot.iso", "-R"}, {"big.iso", "-R"},     {"level4.iso", ""},
};

TEST(Iso9660, ListingAgreesWithIsoinfo) {
  for (const auto& c : kDiscs) {
    SCOPED_TRACE(c.image);
    auto mine = ours(iso(c.image));
    EXPECT_FALSE(mine.empty());
    EXPECT_EQ(mine, isoinfo(iso(c.image), c.isoinfo_flags));
  }
}

// fls/icat read the primary tree, or the Joliet one when there is one: the
// names and every file's bytes must agree where we list the same tree (on
// discs with Rock Ridge beside Joliet we list the Rock Ridge tree).
TEST(Iso9660, NamesAndBytesAgreeWithSleuthKit) {
  const std::string dfvfs = "/work/shared/testdata/dfvfs/iso9660.raw";
  std::vector<std::string> images = {iso("plain.iso"), iso("joliet.iso"), iso("noversion.iso")};
  if (std::ifstream(dfvfs)) images.push_back(dfvfs);
  for (const auto& path : images) {
    SCOPED_TRACE(path);
    std::map<std::string, FileEntry> files;
    auto fs = open_path(path);
    ASSERT_TRUE(fs);
    std::vector<Listed> mine;
    walk(*fs, fs->root(), "/", mine, &files);
    int st = 0;
    std::istringstream in(run_command("fls -r -p '" + path + "'", &st));
    ASSERT_EQ(st, 0);
    size_t compared = 0, many = 0;
    std::vector<std::string> theirs_paths;
    for (std::string l; std::getline(in, l);) {
      // "r/r 9:\tdocs/blob.bin"; the virtual orphan folder is TSK's own.
      auto tab = l.find('\t');
      if (tab == std::string::npos || l.rfind("V/V", 0) == 0) continue;
      std::string p(1, '/');
      p.append(l, tab + 1);
      // Blocks that no record reaches, which TSK shows as orphan files.
      if (p.rfind("/$OrphanFiles/", 0) == 0) continue;
      theirs_paths.push_back(p);
      if (l.rfind("r/r", 0) != 0) continue;
      // The 150 small files of /many are alike: a few of them stand for all
      // (one icat run each is what makes this test slow).
      if (p.rfind("/many/", 0) == 0 && ++many > 5) continue;
      const std::string inode = l.substr(4, l.find(':') - 4);
      auto it = files.find(p);
      ASSERT_NE(it, files.end()) << p;
      std::string want = run_command("icat '" + path + "' " + inode, &st);
      std::string got(it->second.size, '\0');
      auto n = fs->read(it->second, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, got.size());
      EXPECT_TRUE(got == want) << p << ": " << got.size() << " bytes here, " << want.size() << " from icat";
      ++compared;
    }
    std::vector<std::string> my_paths;
    for (const auto& e : mine) my_paths.push_back(std::get<0>(e));
    std::sort(theirs_paths.begin(), theirs_paths.end());
    EXPECT_EQ(my_paths, theirs_paths);
    EXPECT_GT(compared, 2u);
  }
}

TEST(Iso9660, RockRidgeNamesLinksAndBytesFromTheSource) {
  std::map<std::string, FileEntry> files;
  auto listed = ours(iso("rr.iso"), &files);
  auto fs = open_path(iso("rr.iso"));
  ASSERT_TRUE(fs);
  EXPECT_EQ(files.at("/abs_link").link, "/usr/lib");
  EXPECT_EQ(files.at("/docs/rel_link").link, "../hello.txt");
  // A Rock Ridge name is used as it is, ";" included.
  ASSERT_TRUE(files.count("/docs/semi;colon.txt"));
  const std::string tree = fixture_dir("iso9660") + "/tree";
  size_t compared = 0;
  for (const auto& [path, e] : files) {
    if (e.link) continue;
    std::ifstream src(tree + path, std::ios::binary);
    ASSERT_TRUE(src) << path;
    std::string want((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    std::string got(e.size + 10, '\0');
    auto n = fs->read(e, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_TRUE(got == want) << path;
    EXPECT_EQ(e.mode, 0100444u);
    ++compared;
  }
  EXPECT_GE(compared, 8u);
}

// Names and link targets long enough for several NM or SL entries, with
// pieces that end inside a UTF-8 character: each reads whole, as the source
// has it and as xorriso lists it.
TEST(Iso9660, RockRidgeNamesSplitInsideACharacterReadWhole) {
  const std::string dir = fixture_dir("iso9660_names");
  auto fs = open_path(dir + "/names.iso");
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  std::map<std::string, std::string> mine;  // name -> link target ("" for a file)
  for (const auto& e : *list) mine[e.name] = e.link.value_or("");
  std::map<std::string, std::string> source;
  for (const auto& f : std::filesystem::directory_iterator(dir + "/src"))
    source[f.path().filename().string()] = f.is_symlink() ? std::filesystem::read_symlink(f.path()).string() : "";
  EXPECT_EQ(mine, source);
  std::string cyrillic;
  for (int i = 0; i < 120; ++i) cyrillic += "ж";
  EXPECT_TRUE(mine.contains(cyrillic + ".txt"));
  // xorriso's lines: "... '/NAME'" or "... '/NAME' -> 'TARGET'".
  std::map<std::string, std::string> theirs;
  std::ifstream lines(dir + "/names.txt");
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" '/");
    if (at == std::string::npos || line.ends_with(" '/'")) continue;
    const std::string rest = line.substr(at + 3);
    auto arrow = rest.find("' -> '");
    if (arrow == std::string::npos)
      theirs[rest.substr(0, rest.size() - 1)] = "";
    else
      theirs[rest.substr(0, arrow)] = rest.substr(arrow + 6, rest.size() - arrow - 7);
  }
  EXPECT_EQ(mine, theirs);
}

// Discs written with Rock Ridge and Joliet (the tools' default): the listed
// tree is the source tree whole, with names of 200 characters and folders
// twenty deep (genisoimage relocates those below the eighth level; they are
// listed in their true places and rr_moved is not shown), every file's bytes
// as the source's; xorriso's own reading of the disc agrees.
TEST(Iso9660, RockRidgeTreeBesideJolietIsTheWholeSourceTree) {
  struct Case {
    const char* image;
    const char* source;
  };
  constexpr Case kCases[] = {{"jrr.iso", "tree"},
                             {"geniso.iso", "tree"},
                             {"rrdeep_geniso.iso", "rrtree"},
                             {"rrdeep_xorriso.iso", "rrtree"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    const std::string src = fixture_dir("iso9660") + "/" + c.source;
    std::map<std::string, FileEntry> files;
    std::vector<std::string> mine;
    for (const auto& l : ours(iso(c.image), &files)) mine.push_back(std::get<0>(l));
    int st = 0;
    std::vector<std::string> want;
    std::istringstream found(run_command("cd '" + src + "' && find . -mindepth 1 | sed 's/^\\.//' | LC_ALL=C sort", &st));
    for (std::string l; std::getline(found, l);) want.push_back(l);
    EXPECT_EQ(mine, want);
    std::vector<std::string> theirs;
    std::istringstream xo(run_command("xorriso -indev '" + iso(c.image) + "' -find / 2>/dev/null", &st));
    for (std::string l; std::getline(xo, l);) {
      if (l.size() < 3 || l == "'/'") continue;
      l = l.substr(1, l.size() - 2);
      if (l != "/rr_moved") theirs.push_back(l);
    }
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(mine, theirs);
    auto fs = open_path(iso(c.image));
    ASSERT_TRUE(fs);
    for (const auto& [path, e] : files) {
      if (e.link) {
        EXPECT_EQ(*e.link, run_command("readlink -n '" + src + path + "'", &st)) << path;
        continue;
      }
      std::ifstream in(src + path, std::ios::binary);
      ASSERT_TRUE(in) << path;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string got(e.size, '\0');
      auto n = fs->read(e, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(n);
      EXPECT_TRUE(got == bytes) << path;
    }
  }
}

// A file over 4 GiB is one entry whose runs are its extents: its bytes read
// whole across the end of each extent, and its size is the file's.
TEST(Iso9660, FileOverFourGibInSeveralExtentsIsOneFile) {
  auto fs = open_path(iso("big.iso"));
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  std::map<std::string, std::vector<FileEntry>> by_name;
  for (const auto& e : *list) by_name[e.name].push_back(e);
  ASSERT_EQ(by_name["big.bin"].size(), 1u);
  const FileEntry big = by_name["big.bin"][0];
  EXPECT_EQ(big.size, 4831838208u);
  EXPECT_GE(big.runs.size(), 1u);
  uint64_t in_runs = 0;
  for (const auto& r : big.runs) in_runs += r.length;
  EXPECT_EQ(in_runs, big.size);

  auto bytes_of = [&](const FileEntry& e, uint64_t at, size_t n) {
    std::vector<uint8_t> out(n);
    auto got = fs->read(e, at, out);
    EXPECT_TRUE(got);
    out.resize(got ? *got : 0);
    return out;
  };
  const auto head = bytes_of(by_name.at("head.bin").at(0), 0, 4096);
  const auto seam = bytes_of(by_name.at("seam.bin").at(0), 0, 8192);
  ASSERT_EQ(head.size(), 4096u);
  ASSERT_EQ(seam.size(), 8192u);
  EXPECT_FALSE(bytes::all_equal(head, 0));
  EXPECT_EQ(bytes_of(big, 0, 4096), head);
  EXPECT_EQ(bytes_of(big, big.size - 4096, 4096), head);
  // The first extent ends 2 KiB short of 4 GiB, inside the seam's bytes.
  EXPECT_EQ(bytes_of(big, 4294965248u - 4096, 8192), seam);
  EXPECT_EQ(bytes_of(big, big.size - 10, 64).size(), 10u);
  EXPECT_TRUE(bytes_of(big, big.size, 16).empty());
}

std::string row(const std::vector<props::PropGroup>& groups, const std::string& label) {
  for (const auto& g : groups)
    for (const auto& r : g.rows)
      if (r.label == label) return r.value;
  return "<missing " + label + ">";
}

TEST(Iso9660, VolumeProperties) {
  struct Want {
    const char* image;
    const char* label;
    const char* joliet;
    const char* bootable;
  };
  constexpr Want kWant[] = {{"plain.iso", "QUORLIN_PLAIN", "No", "No"},
                            {"joliet.iso", "QUORLIN_JOLIET", "Yes", "No"},
                            {"jrr.iso", "QUORLIN_JRR", "No", "No"},
                            {"boot.iso", "BOOTDISC", "No", "Yes"}};
  for (const auto& w : kWant) {
    SCOPED_TRACE(w.image);
    auto dev = io::FileIo::open(iso(w.image));
    ASSERT_TRUE(dev);
    auto r = fs::recognize(**dev);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, FsKind::Iso9660);
    EXPECT_EQ(r->label, w.label);
    EXPECT_EQ(r->block_size, 2048u);
    int st = 0;
    std::string d = run_command("isoinfo -d -i '" + iso(w.image) + "'", &st);
    auto at = d.find("Volume size is: ");
    ASSERT_NE(at, std::string::npos) << d;
    const uint64_t blocks = std::stoull(d.substr(at + 16));
    EXPECT_EQ(r->size, blocks * 2048);
    ASSERT_EQ(r->props.size(), 1u);
    EXPECT_EQ(r->props[0].title, "ISO9660 Information");
    EXPECT_EQ(row(r->props, "Joliet"), w.joliet);
    EXPECT_EQ(row(r->props, "Bootable"), w.bootable);
    EXPECT_EQ(row(r->props, "Volume Name"), w.label);
    EXPECT_EQ(row(r->props, "Blocks Per Volume"), std::to_string(blocks));
    const std::string created = row(r->props, "Create Time");
    EXPECT_EQ(created.size(), 19u) << created;
    EXPECT_EQ(created.substr(4, 1) + created.substr(7, 1) + created.substr(13, 1), "--:");
  }
  auto dev = io::FileIo::open(iso("plain.iso"));
  auto r = fs::recognize(**dev);
  EXPECT_EQ(row(r->props, "Publisher"), "QUORLIN TESTS");
  EXPECT_EQ(row(r->props, "Application"), "FIXTURE MAKER");
}

// The recording time of a record against istat's "Created" line.
TEST(Iso9660, RecordingTimeAgreesWithIstat) {
  const std::string path = iso("plain.iso");
  std::map<std::string, FileEntry> files;
  ours(path, &files);
  int st = 0;
  std::istringstream in(run_command("fls -r -p '" + path + "'", &st));
  std::string inode;
  for (std::string l; std::getline(in, l);)
    if (l.size() > 4 && l.substr(l.find('\t') + 1) == "HELLO.TXT") inode = l.substr(4, l.find(':') - 4);
  ASSERT_FALSE(inode.empty());
  std::string out = run_command("TZ=UTC istat '" + path + "' " + inode, &st);
  auto at = out.find("Created:\t");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string when = out.substr(at + 9, 19);
  const auto& e = files.at("/HELLO.TXT");
  ASSERT_TRUE(e.created);
  EXPECT_EQ(e.created, e.modified);
  EXPECT_FALSE(e.accessed);
  time_t t = e.created->secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  EXPECT_EQ(std::string(buf), when);
}

// Recording times written by genisoimage as local times 3 h 30 min west of
// GMT: those before 1970 are negative seconds, and the offset byte it writes
// for dates past 2038 (no zone at all) leaves the local time as it stands.
TEST(Iso9660, RecordingTimesBeforeNineteenSeventyAndPast2038) {
  constexpr int64_t kWest = 12600;
  const std::map<std::string, int64_t> want = {
      {"1901-12-14_00-00-00", -2147472000}, {"1960-05-06_07-08-09", -304707111},
      {"1969-12-31_23-59-59", -1},          {"1985-06-07_08-09-10", 486979750},
      {"2040-02-03_04-05-06", 2211854706 - kWest}, {"2100-03-04_05-06-07", 4107819967 - kWest},
  };
  auto fs = open_path(fixture("iso9660_times", "times.iso"));
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list) << list.error().message;
  std::map<std::string, int64_t> got;
  for (const auto& e : *list) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(e.modified);
    EXPECT_EQ(e.created, e.modified);
    EXPECT_EQ(e.modified->nanos, 0u);
    got[e.name] = e.modified->secs;
  }
  EXPECT_EQ(got, want);
}

// Volumes of other families land in their own slot once their reader is
// in, and until then in none; never in the ISO 9660 one.
TEST(Iso9660Dispatch, EachVolumeInItsOwnSlot) {
  struct Case {
    const char* image;
    FsKind kind;
  };
  constexpr Case kCases[] = {{"fat12.img", FsKind::Fat12}, {"fat16.img", FsKind::Fat16}, {"fat32.img", FsKind::Fat32},
                             {"ext2.img", FsKind::Ext2},   {"ext3.img", FsKind::Ext3},   {"ext4.img", FsKind::Ext4},
                             {"iso.img", FsKind::Iso9660}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    auto dev = io::FileIo::open(fixture("iso9660_dispatch", c.image));
    ASSERT_TRUE(dev);
    auto r = fs::recognize(**dev);
    if (c.kind == FsKind::Iso9660) {
      ASSERT_TRUE(r);
    }
    if (!r) {
      EXPECT_EQ(fs::open(*dev).error().message, fs::kNoFileSystem);
      continue;
    }
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_FALSE(probe(**dev).has_value() && c.kind != FsKind::Iso9660);
  }
}

// ---- damaged copies and hand-made records ----

std::vector<uint8_t> image_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::shared_ptr<io::MemIo> mem(std::vector<uint8_t> b) { return std::make_shared<io::MemIo>(std::move(b)); }

// The byte offset of the first descriptor of a type.
size_t descriptor(const std::vector<uint8_t>& d, uint8_t type) {
  for (size_t at = 0x8000; at < 0x10000; at += 2048)
    if (d[at] == type) return at;
  ADD_FAILURE() << "no descriptor of type " << int(type);
  return 0x8000;
}

TEST(Iso9660Damage, DamagedJolietRootFallsBackToThePrimaryTree) {
  auto d = image_bytes(iso("joliet.iso"));
  d[descriptor(d, 2) + 156 + 25] &= uint8_t(~2);  // the Joliet root is no folder
  auto p = probe(*mem(d));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->joliet);
  EXPECT_EQ(row(p->recognized.props, "Joliet"), "No");
  auto fs = fs::open(mem(d));
  ASSERT_TRUE(fs);
  auto list = (*fs)->list((*fs)->root());
  ASSERT_TRUE(list);
  bool upper = false;
  for (const auto& e : *list) upper |= e.name == "HELLO.TXT";
  EXPECT_TRUE(upper);
}

TEST(Iso9660Damage, BlockSizesOutOfRangeAreNotRecognised) {
  auto d = image_bytes(iso("plain.iso"));
  const size_t pvd = descriptor(d, 1);
  for (uint16_t bs : {4096, 256, 1000}) {
    auto copy = d;
    bytes::put_le16(copy, pvd + 128, bs);
    EXPECT_FALSE(probe(*mem(copy))) << bs;
  }
  auto copy = d;
  bytes::put_le32(copy, pvd + 80, 300000);
  auto p = probe(*mem(copy));
  ASSERT_TRUE(p);
  EXPECT_EQ(row(p->recognized.props, "Volume Size"), "585.94 MB");
  EXPECT_EQ(fs::open(mem(std::vector<uint8_t>(1 << 17))).error().message, fs::kNoFileSystem);
}

// The offset in the image of the root folder's record called `name`.
size_t record_of(const std::vector<uint8_t>& d, const std::string& name) {
  const size_t pvd = descriptor(d, 1);
  const size_t root = size_t(bytes::le32(d, pvd + 156 + 2)) * 2048;
  for (size_t t = root; t < root + 2048 && d[t] != 0; t += d[t]) {
    std::string id(d.begin() + t + 33, d.begin() + t + 33 + d[t + 32]);
    if (id == name) return t;
  }
  ADD_FAILURE() << "no record " << name;
  return root;
}

TEST(Iso9660Damage, UnsoundRecordIsSteppedOver) {
  auto d = image_bytes(iso("plain.iso"));
  d[record_of(d, "HELLO.TXT;1") + 6] ^= 0xFF;  // big-endian copy of the extent
  auto fs = fs::open(mem(d));
  ASSERT_TRUE(fs);
  auto list = (*fs)->list((*fs)->root());
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "HELLO.TXT"), 0);
  // The records after it are still found.
  EXPECT_EQ(std::count(names.begin(), names.end(), "README.TXT"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "MIXED_CASE_FOLDER"), 1);
}

TEST(Iso9660Damage, ListOfSomethingElseIsRefused) {
  auto fs = open_path(iso("plain.iso"));
  ASSERT_TRUE(fs);
  auto list = fs->list(fs->root());
  ASSERT_TRUE(list);
  const FileEntry* file = nullptr;
  for (const auto& e : *list)
    if (!e.is_dir && e.size > 0) file = &e;
  ASSERT_TRUE(file);
  auto bad = fs->list(file->id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a directory extent");
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
  EXPECT_FALSE(fs->list(uint64_t(1) << 40));
  std::vector<uint8_t> buf(4);
  EXPECT_EQ(fs->read_stream(*file, "x", 0, buf).error().message, "named streams not supported");
  EXPECT_FALSE(fs->usage());
  EXPECT_FALSE(fs->free_extents());
  EXPECT_EQ(fs->kind(), FsKind::Iso9660);
}

// A record with an identifier and a system use area of Rock Ridge entries.
std::vector<uint8_t> record(const std::string& ident, const std::vector<std::vector<uint8_t>>& susp) {
  std::vector<uint8_t> r(33);
  for (char c : ident) r.push_back(uint8_t(c));
  if (ident.size() % 2 == 0) r.push_back(0);
  for (const auto& s : susp)
    for (uint8_t b : s) r.push_back(b);
  r[0] = uint8_t(r.size());
  r[32] = uint8_t(ident.size());
  bytes::put_le32(r, 2, 20);
  bytes::put_be32(r, 6, 20);
  r[18] = 123;  // 2023
  r[19] = 10;
  r[20] = 15;
  r[21] = 12;
  r[22] = 30;
  r[23] = 45;
  r[24] = uint8_t(int8_t(4));  // GMT+1
  return r;
}

std::vector<uint8_t> entry(const char* sig, uint8_t flags, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> e = {uint8_t(sig[0]), uint8_t(sig[1]), uint8_t(5 + body.size()), 1, flags};
  for (uint8_t b : body) e.push_back(b);
  return e;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Iso9660Records, RockRidgeEntries) {
  // NM in two pieces, the first with the continue flag.
  auto r = parse_record(record("A;1", {entry("NM", 1, text("name;with")), entry("NM", 0, text(";semi"))}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rr_name, "name;with;semi");
  // SL components: root, usr, lib.
  r = parse_record(record("L", {entry("SL", 0, {8, 0, 0, 3, 'u', 's', 'r', 0, 3, 'l', 'i', 'b'})}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->link, "/usr/lib");
  // .. and x, then a component continued over two SL entries.
  r = parse_record(record("L", {entry("SL", 0, {4, 0, 0, 1, 'x'})}));
  EXPECT_EQ(r->link, "../x");
  r = parse_record(record("L", {entry("SL", 1, {0, 2, 'a', 'b', 1, 2, 'c', 'd'}), entry("SL", 0, {0, 2, 'e', 'f'})}));
  EXPECT_EQ(r->link, "ab/cdef");
  // No NM: no Rock Ridge name; an entry longer than the record ends the walk.
  auto bad = record("B", {entry("NM", 0, text("zz"))});
  bad[bad.size() - 5] = 200;  // the NM entry's length byte
  r = parse_record(bad);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->rr_name);
  // The recording time, its GMT offset taken off: 2023-10-15 11:30:45 UTC.
  EXPECT_EQ(r->recorded->secs, 1697369445);
  EXPECT_EQ(r->extent, 20u);
}

TEST(Iso9660Records, MalformedRecordsAndTimes) {
  EXPECT_FALSE(parse_record({}));
  auto r = record("ABC", {});
  EXPECT_FALSE(parse_record(std::span<const uint8_t>(r).first(r.size() - 1)));
  r[32] = 200;  // identifier longer than the record
  EXPECT_FALSE(parse_record(r));
  r = record("ABC", {});
  r[20] = 31;
  r[19] = 11;  // 31 November: the record parses, without a time
  auto p = parse_record(r);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->recorded);
  // Offsets from GMT: -14 quarter hours is 3 h 30 min west; -110 (27 h 30
  // min) is no zone and leaves the time as recorded.
  r = record("ABC", {});
  const uint8_t when[] = {70, 1, 1, 0, 0, 0};
  std::copy(std::begin(when), std::end(when), r.begin() + 18);
  for (auto [offset, secs] : {std::pair<int8_t, int64_t>{0, 0}, {-14, 12600}, {52, -46800}, {-110, 0}, {53, 0}}) {
    r[24] = static_cast<uint8_t>(offset);
    p = parse_record(r);
    ASSERT_TRUE(p && p->recorded) << int(offset);
    EXPECT_EQ(p->recorded->secs, secs) << int(offset);
  }
}

TEST(Iso9660Records, DescriptorTextFields) {
  auto t = [](const std::string& s) { return vd_time(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  EXPECT_EQ(t(std::string("2023101512304500") + char(8)), "2023-10-15 12:30:45");
  EXPECT_EQ(t(std::string("0000000000000000") + char(0)), "-");
  EXPECT_EQ(t(std::string(17, '\0')), "-");
  const std::vector<uint8_t> u = {0x00, 'J', 0x00, 0xE9, 0xD8, 0x00, 0x00, ' ', 0x00, 0x00, 0x00, 'x'};
  EXPECT_EQ(utf16be(u), "J\xC3\xA9\xEF\xBF\xBD");
  const std::vector<uint8_t> odd = {0x00, 'a', 0x00};
  EXPECT_EQ(utf16be(odd), "a");
}

// zisofs files read as their source bytes and sizes, whatever the block
// size; reads that start inside a block and cross into the next agree with
// the source; files that xorriso stored as they are read as they are.
TEST(Iso9660Zisofs, FilesInflateToTheSourceBytes) {
  const std::string tree = fixture_dir("iso9660_zisofs") + "/tree";
  for (const auto& [name, block] : {std::pair{"zisofs_32k.iso", 32768u}, {"zisofs_64k.iso", 65536u},
                                    {"zisofs_128k.iso", 131072u}}) {
    SCOPED_TRACE(name);
    const std::string img = fixture("iso9660_zisofs", name);
    std::map<std::string, FileEntry> files;
    ours(img, &files);
    auto fs = open_path(img);
    ASSERT_TRUE(fs);
    ASSERT_EQ(files.size(), 10u);
    size_t packed = 0;
    for (const auto& [path, e] : files) {
      SCOPED_TRACE(path);
      std::ifstream src(tree + path, std::ios::binary);
      ASSERT_TRUE(src);
      const std::string want((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
      EXPECT_EQ(e.size, want.size());
      if (!e.runs.empty() && e.runs[0].length != want.size()) ++packed;
      std::string got(want.size() + 10, '\0');
      auto n = fs->read(e, 0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      ASSERT_TRUE(n) << n.error().message;
      got.resize(*n);
      EXPECT_TRUE(got == want);
      // Across a block boundary, and past the end.
      if (want.size() > block + 10) {
        std::string part(100, '\0');
        auto m = fs->read(e, block - 10, std::span<uint8_t>(reinterpret_cast<uint8_t*>(part.data()), part.size()));
        ASSERT_TRUE(m);
        EXPECT_EQ(part.substr(0, *m), want.substr(block - 10, 100));
      }
      std::array<uint8_t, 8> tail{};
      auto end = fs->read(e, want.size(), tail);
      ASSERT_TRUE(end);
      EXPECT_EQ(*end, 0u);
    }
    // The text, the edges and the zeros are compressed; xorriso stores the
    // small file as it is, like the noise.
    EXPECT_EQ(packed, 7u);
  }
}

// A block-pointer table whose pointers run backwards is refused with an
// error, not read as data.
TEST(Iso9660Zisofs, PointersOutOfOrderAreAnError) {
  const std::string img = fixture("iso9660_zisofs", "zisofs_32k.iso");
  std::map<std::string, FileEntry> files;
  ours(img, &files);
  const FileEntry text = files.at("/text.txt");
  std::ifstream in(img, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second pointer (the end of block 0) set below the first.
  const size_t table = text.runs[0].offset + 16;
  bytes::put_le32(bytes, table + 4, bytes::le32(bytes, table) - 1);
  const std::string bad = ::testing::TempDir() + "/zisofs_bad.iso";
  std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  auto fs = open_path(bad);
  ASSERT_TRUE(fs);
  std::vector<uint8_t> buf(1000);
  auto n = fs->read(text, 0, buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(n.error().message, "zisofs block pointers out of order");
  // Block 1 starts where block 0 ends, so it is lost too; block 2 and
  // later still read.
  auto later = fs->read(text, 70000, buf);
  EXPECT_TRUE(later);
  std::filesystem::remove(bad);
}

// A zisofs extent holds compressed bytes: when its header is damaged, or
// its pointer table claims more blocks than the extent holds, or a block
// starts inside the table or inflates to less than the header says, the
// read is an error, never the compressed
// bytes (or bytes from past the extent) handed out as the file's.
TEST(Iso9660Zisofs, DamagedHeadersAndTablesAreErrors) {
  const std::string img = fixture("iso9660_zisofs", "zisofs_32k.iso");
  std::map<std::string, FileEntry> files;
  ours(img, &files);
  std::ifstream in(img, std::ios::binary);
  const std::vector<uint8_t> clean((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const FileEntry text = files.at("/text.txt");
  const FileEntry zeros = files.at("/zeros.bin");
  const FileEntry edge = files.at("/sub/edge_32769.txt");
  // The header and the "ZF" entry both give a file's size; a change to
  // both keeps them agreeing, as a writer's mistake would.
  auto set_size = [](std::vector<uint8_t>& b, FileEntry& e, uint32_t size) {
    bytes::put_le32(b, e.runs[0].offset + 8, size);
    e.size = size;
  };
  struct Case {
    const char* what;
    const FileEntry* file;
    std::function<void(std::vector<uint8_t>&, FileEntry&)> damage;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"magic", &text, [](auto& b, auto& e) { b[e.runs[0].offset] ^= 0xFF; }, "zisofs header damaged"},
      {"header size", &text, [](auto& b, auto& e) { b[e.runs[0].offset + 12] = 5; }, "zisofs header damaged"},
      {"block size 2^14", &text, [](auto& b, auto& e) { b[e.runs[0].offset + 13] = 14; }, "zisofs header damaged"},
      {"size unlike the entry's", &text, [](auto& b, auto& e) { bytes::put_le32(b, e.runs[0].offset + 8, 5); },
       "zisofs header damaged"},
      {"2^32-1 bytes in a short extent", &zeros,
       [&](auto& b, auto& e) { set_size(b, e, 0xFFFFFFFF); }, "zisofs block table does not fit its extent"},
      {"128 KiB blocks, table too long", &zeros,
       [&](auto& b, auto& e) {
         b[e.runs[0].offset + 13] = 17;
         set_size(b, e, 0xFFFFFFFF);
       },
       "zisofs block table does not fit its extent"},
      {"last block inflates short", &edge, [&](auto& b, auto& e) { set_size(b, e, 32770); },
       "zisofs block does not inflate to its size"},
      {"block inside the table", &text,
       [](auto& b, auto& e) { bytes::put_le32(b, e.runs[0].offset + 16, 16); }, "zisofs block pointers out of order"},
  };
  const std::string bad = ::testing::TempDir() + "/zisofs_damaged.iso";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = clean;
    FileEntry e = *c.file;
    c.damage(b, e);
    std::ofstream(bad, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    auto fs = open_path(bad);
    ASSERT_TRUE(fs);
    std::vector<uint8_t> buf(70000);
    auto n = fs->read(e, 0, buf);
    ASSERT_FALSE(n) << *n << " bytes read";
    EXPECT_EQ(n.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(n.error().message, c.message);
  }
  std::filesystem::remove(bad);
}

}  // namespace
}  // namespace quorlin::fs::iso9660
