// File kinds, read limits and what `load` makes of real files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "quorlin-viewer/kinds.hpp"
#include "quorlin-viewer/load.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

using viewer_tests::Scratch;
constexpr uint64_t MiB = 1024 * 1024;

TEST(ViewerKinds, ExtensionsAndKinds) {
  struct Case {
    const char* path;
    const char* ext;
    const char* kind;
  };
  const Case cases[] = {
      {"README", "", "Binary"},
      {"backup.tar.gz", "gz", "Binary"},
      {"data.JSON", "json", "Text"},
      {".profile", "", "Binary"},
      {"dir.d/name", "", "Binary"},
      {"/x/Photo.JPG", "jpg", "Image"},
      {"clip.MTS", "mts", "Media"},
      {"a.pdf", "pdf", "Pdf"},
      {"a.odp", "odp", "Odf"},
      {"a.PPTX", "pptx", "Document"},
      {"a.rtf", "rtf", "Document"},
      {"a.webm", "webm", "Media"},
      {"a.3gp", "3gp", "Media"},
      {"a.rw2", "rw2", "Image"},
      {"a.conf", "conf", "Text"},
      {"a.", "", "Binary"},
      {"..x", "x", "Binary"},
      {"/", "", "Binary"},
      {"a.tx\xff", "tx\xEF\xBF\xBD", "Binary"},
      {"A.ÄTXT", "Ätxt", "Binary"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension(c.path), c.ext) << c.path;
    EXPECT_EQ(kind_of(extension(c.path)), c.kind) << c.path;
  }
}

TEST(ViewerKinds, EveryListedExtension) {
  const std::pair<const char*, std::vector<const char*>> table[] = {
      {"Text", {"c", "h", "js", "md", "py", "rs", "sh", "bat", "cfg", "cpp", "css", "csv", "hpp", "htm", "ini",
                "log", "sql", "txt", "xml", "conf", "html", "java", "json"}},
      {"Image", {"png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "ico", "crw", "cr2", "cr3", "arw", "nef",
                 "raf", "dng", "rw2"}},
      {"Media", {"ts", "m2ts", "mts", "mpg", "mpeg", "vob", "mp3", "wav", "ogg", "aac", "wma", "m4a", "flac",
                 "mp4", "m4v", "avi", "mkv", "mov", "wmv", "asf", "flv", "3gp", "webm"}},
      {"Pdf", {"pdf"}},
      {"Odf", {"odt", "ods", "odp"}},
      {"Document", {"doc", "xls", "ppt", "rtf", "docx", "xlsx", "pptx"}},
  };
  for (const auto& [kind, exts] : table) {
    for (const char* e : exts) EXPECT_EQ(kind_of(e), kind) << e;
  }
  EXPECT_EQ(kind_of("TXT"), "Binary");  // the lookup itself is exact
  EXPECT_EQ(kind_of(""), "Binary");
  EXPECT_EQ(read_limit("Text"), 32 * MiB);
  EXPECT_EQ(read_limit("Binary"), 32 * MiB);
  EXPECT_EQ(read_limit("Image"), 256 * MiB);
  EXPECT_EQ(read_limit("Media"), 4 * MiB);
  EXPECT_EQ(read_limit("Pdf"), 512 * MiB);
  EXPECT_EQ(read_limit("Odf"), 256 * MiB);
  EXPECT_EQ(read_limit("Document"), 256 * MiB);
}

TEST(ViewerKinds, SizeTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {40 * MiB, "40.0 MB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(size_text(n), text) << n;
  EXPECT_EQ(limit_text(256 * MiB), "256.0 MB");
  EXPECT_EQ(limit_text(512 * MiB), "512.0 MB");
  EXPECT_EQ(limit_text(32 * MiB), "32.0 MB");
}

Content load_path(const std::string& p) {
  ui::Ctx ctx;
  return load(ctx, p);
}

std::string message_of(const Content& c) {
  auto* m = std::get_if<Message>(&c);
  return m ? m->text : "(not a message)";
}

TEST(ViewerLoad, LongLogShowsItsFirst32MiB) {
  Scratch s;
  std::string line = "2026-12-19 03:00:00 INFO disk0s2 read 4096 bytes at sector 123456 — ok\n";
  // A first line of 61 bytes puts the 32 MiB cut inside a dash.
  std::string big = "log of disk0, written by the scan of 2026-12-19, UTC times..\n";
  ASSERT_EQ(big.size(), 61u);
  while (big.size() < 40 * MiB) big += line;
  big.resize(40 * MiB);
  std::string p = s.file("big.log", big);
  Content c = load_path(p);
  auto* t = std::get_if<Text>(&c);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->bytes.size(), 32 * MiB);
  // Cut in the middle of the dash (3 bytes): the bytes read are not UTF-8
  // to their end, but the character the limit cut off does not make the
  // log Latin-1; it ends in one U+FFFD.
  ASSERT_FALSE(valid_utf8(t->bytes));
  EXPECT_EQ(t->enc, Enc::Utf8);
  EXPECT_EQ(t->text.substr(61, line.size()), line);
  EXPECT_EQ(t->text.substr(t->text.size() - 3), "\xEF\xBF\xBD");
  // A file that is not UTF-8 before the cut stays Latin-1, and an
  // unfinished character in a file read whole is no cut.
  std::string latin = std::string("caf\xe9 ") + big.substr(5);
  Content l = load_path(s.file("latin.log", latin));
  ASSERT_TRUE(std::holds_alternative<Text>(l));
  EXPECT_EQ(std::get<Text>(l).enc, Enc::Latin1);
  Content whole = load_path(s.file("short.log", line.substr(0, line.size() - 6)));
  ASSERT_TRUE(std::holds_alternative<Text>(whole));
  EXPECT_EQ(std::get<Text>(whole).enc, Enc::Latin1);
}

TEST(ViewerLoad, BinariesWithFewZerosAreDumpedWhole) {
  Scratch s;
  std::string head(4096, '\x90');
  for (size_t i = 0; i < head.size(); i += 97) head[i] = '\0';
  std::string p = s.sparse("disk.img", head, 40 * MiB);
  Content c = load_path(p);
  auto* h = std::get_if<Hex>(&c);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->len, 40 * MiB);
}

TEST(ViewerLoad, TextOrDumpByContent) {
  Scratch s;
  std::string utf16;
  for (char ch : std::string("plain words stored as UTF-16LE without a mark\n")) utf16 += std::string{ch, '\0'};
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
    Enc enc;
  };
  const Case cases[] = {
      {"utf16.bin", utf16, true, Enc::Utf16Le},
      {"ascii.bin", "just ASCII text in a .bin file\n", true, Enc::Utf8},
      {"latin.dat", "caf\xe9 cr\xe8me\n", true, Enc::Latin1},
      {"header.bin", viewer_tests::binary_bytes(300), false, Enc::Utf8},
      // Zeros at more than a third of the odd positions: UTF-16 text.
      {"elf.bin", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0\x3e\0", 20), true, Enc::Utf16Le},
  };
  for (const Case& k : cases) {
    Content c = load_path(s.file(k.name, k.bytes));
    auto* t = std::get_if<Text>(&c);
    EXPECT_EQ(t != nullptr, k.text) << k.name;
    EXPECT_EQ(std::holds_alternative<Hex>(c), !k.text) << k.name;
    if (t) {
      EXPECT_EQ(t->enc, k.enc) << k.name;
    }
  }
}

// Files of zeros, as truncate and dd leave them (a hole, a wiped file), are
// dumped: read as UTF-16 by their zero counts they were a screen of
// U+0000 glyphs. Zeros at the start and text after them are dumped too.
TEST(ViewerLoad, FilesOfZerosAreDumped) {
  Scratch s;
  const std::string holes = (s.dir() / "hole.txt").string(), wiped = (s.dir() / "wiped.bin").string();
  auto r = viewer_tests::run("truncate -s 1M " + viewer_tests::quote(holes) + " && dd if=/dev/zero of=" +
                             viewer_tests::quote(wiped) + " bs=4096 count=3 status=none");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string zeros_then_text = s.file("late.log", std::string(4096, '\0') + "text after a hole\n");
  const std::pair<std::string, uint64_t> cases[] = {
      {holes, 1 * MiB}, {wiped, 3 * 4096}, {zeros_then_text, 4096 + 18}, {s.file("one.txt", std::string(1, '\0')), 1}};
  for (const auto& [path, len] : cases) {
    Content c = load_path(path);
    auto* h = std::get_if<Hex>(&c);
    ASSERT_NE(h, nullptr) << path;
    EXPECT_EQ(h->len, len) << path;
  }
  // A zero among text is still text.
  Content c = load_path(s.file("nul.txt", std::string("a\0bc\n")));
  EXPECT_TRUE(std::holds_alternative<Text>(c));
}

TEST(ViewerLoad, EmptyFilesAreEmptyDumps) {
  Scratch s;
  for (const char* name : {"empty.txt", "empty"}) {
    Content c = load_path(s.file(name, ""));
    auto* h = std::get_if<Hex>(&c);
    ASSERT_NE(h, nullptr) << name;
    EXPECT_EQ(h->len, 0u);
  }
}

TEST(ViewerLoad, TooLargeDocumentsAndPictures) {
  Scratch s;
  EXPECT_EQ(message_of(load_path(s.sparse("scan.tiff", "II*\0", 300 * MiB))),
            "File is too large to preview (limit 256.0 MB).");
  EXPECT_EQ(message_of(load_path(s.sparse("book.pdf", "%PDF-1.7\n", 600 * MiB))),
            "File is too large to preview (limit 512.0 MB).");
  EXPECT_EQ(message_of(load_path(s.sparse("deck.pptx", "PK\3\4", 257 * MiB))),
            "File is too large to preview (limit 256.0 MB).");
}

TEST(ViewerLoad, KindsWithoutAReaderSayTheyCannotBeShown) {
  Scratch s;
  // Documents go to their reader, which names what is wrong.
  for (const char* name : {"letter.docx", "sheet.ods", "old.doc"}) {
    EXPECT_TRUE(message_of(load_path(s.file(name, "some bytes")))
                    .starts_with("The file is corrupt or its format is unsupported. ("))
        << name;
  }
}

TEST(ViewerLoad, UnreadableFilesGiveTheSystemError) {
  Scratch s;
  EXPECT_EQ(message_of(load_path((s.dir() / "gone.txt").string())),
            "Can not visualize file: No such file or directory");
  // A folder opens but cannot be read.
  EXPECT_EQ(message_of(load_path(s.dir().string())), "Can not visualize file: Is a directory");
}

// A FIFO, a device or a folder is no file to preview: each is refused at
// once, without waiting for a FIFO's writer or reading a device.
TEST(ViewerLoad, FifosDevicesAndFoldersAreRefusedAtOnce) {
  Scratch s;
  const std::string fifo = (s.dir() / "found.txt").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "Can not visualize file: not a regular file"},
      {"/dev/zero", "Can not visualize file: not a regular file"},
      {s.dir().string(), "Can not visualize file: Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    auto loaded = std::async(std::launch::async, [&] { return message_of(load_path(path)); });
    auto tail = std::async(std::launch::async, [&] { return read_tail(path, 16); });
    const bool answered = loaded.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                          tail.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) {
      // Let readers blocked on the FIFO go, so that the test can end.
      for (int i = 0; i < 2; ++i) {
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
      }
    }
    ASSERT_TRUE(answered) << path;
    EXPECT_EQ(loaded.get(), message) << path;
    auto t = tail.get();
    ASSERT_FALSE(t) << path;
    EXPECT_EQ("Can not visualize file: " + t.error(), message) << path;
  }
}

TEST(ViewerLoad, ReadTail) {
  Scratch s;
  std::string p = s.file("t.bin", "0123456789");
  EXPECT_EQ(read_tail(p, 4).value(), (std::vector<uint8_t>{'6', '7', '8', '9'}));
  EXPECT_EQ(read_tail(p, 100).value().size(), 10u);
  EXPECT_EQ(read_tail(p, 0).value().size(), 0u);
  auto missing = read_tail((s.dir() / "none").string(), 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace quorlin_viewer
