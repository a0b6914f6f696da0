// Loading: kind from the extension, a bounded read, then the kind's reader.
#include "quorlin-viewer/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/regular_file.hpp"
#include "quorlin-viewer/kinds.hpp"
#include "quorlin-viewer/media/preview.hpp"
#include "quorlin-viewer/office/blocks.hpp"
#include "quorlin-viewer/pdf.hpp"
#include "quorlin-viewer/picture.hpp"
#include "quorlin-viewer/raw.hpp"
#include "quorlin-viewer/tiles.hpp"
#include "quorlin-viewer/tr.hpp"

namespace quorlin_viewer {
namespace {

constexpr size_t kSniff = 4096;

std::string os_error(int err) { return lossy_utf8(quorlin::platform::regular_file_error(err)); }

Message cannot_show(int err) {
  return {fmt::format("{}: {}", tr("CStubPlugin", "Can not visualize file"), os_error(err))};
}

// An open read-only descriptor shared by the copies of a preview.
std::shared_ptr<int> share_fd(int fd) {
  return std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
}

std::expected<uint64_t, int> file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return static_cast<uint64_t>(st.st_size);
}

Content hex_dump(const std::string& path) {
  auto opened = quorlin::platform::open_regular(path.c_str());
  if (!opened) return cannot_show(opened.error());
  const int fd = *opened;
  auto file = share_fd(fd);
  auto size = file_size(fd);
  if (!size) return cannot_show(size.error());
  return Hex{*size, file, 0};
}

// The length of an unfinished UTF-8 character at the end of `b`: a lead
// byte and fewer continuation bytes than it announces (0 when none).
size_t unfinished_utf8_tail(std::span<const uint8_t> b) {
  for (size_t back = 1; back <= 3 && back <= b.size(); ++back) {
    uint8_t c = b[b.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

Content text_preview(std::vector<uint8_t> bytes, bool truncated) {
  Text t;
  t.enc = enc::detect(bytes);
  // The read limit can cut a UTF-8 text inside a character; the character
  // cut off is the limit's doing, not the file's, so it does not make the
  // whole text Latin-1 (it shows as one U+FFFD at the end).
  if (truncated && t.enc == Enc::Latin1) {
    size_t tail = unfinished_utf8_tail(bytes);
    if (tail > 0 && valid_utf8(std::span(bytes).first(bytes.size() - tail))) t.enc = Enc::Utf8;
  }
  t.text = enc::decode(t.enc, bytes);
  t.bytes = std::move(bytes);
  t.truncated = truncated;
  layout_rows(t);
  return t;
}

// Nothing to read as text: an empty file, or one whose first bytes are all
// zero (a hole, a wiped or never written file), which the zero counts
// would otherwise take for UTF-16 and show as a screen of U+0000.
bool dump_only(std::span<const uint8_t> bytes) {
  auto head = bytes.first(std::min(bytes.size(), kSniff));
  return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
}

// A binary's first bytes without zeros, or with zeros that make them read
// as UTF-16, are shown as text.
bool looks_textual(std::span<const uint8_t> bytes) {
  auto head = bytes.first(std::min(bytes.size(), kSniff));
  bool zero = std::find(head.begin(), head.end(), 0) != head.end();
  return !zero || enc::detect(head) != Enc::Latin1;
}

// What cannot be shown (a PDF page that does not render, an unknown kind).
Content not_shown() { return Message{tr("CStubPlugin", "Can not visualize file")}; }

const Message CORRUPT{"The file is corrupt or its format is unsupported."};

bool camera_raw(std::string_view ext) {
  for (std::string_view e : {"crw", "cr2", "cr3", "arw", "nef", "raf", "dng", "rw2"}) {
    if (ext == e) return true;
  }
  return false;
}

// Camera-raw files by their extension, every other picture by its content.
Content picture_preview(ui::Ctx& ctx, std::string_view ext, std::vector<uint8_t> bytes) {
  auto pic = camera_raw(ext) ? raw::decode_isolated(bytes) : decode_picture_isolated(bytes);
  bytes = {};
  if (!pic) return CORRUPT;
  Tiled t = tiles(ctx, "preview", *pic);
  return Image{std::move(t.tiles), t.width, t.height};
}

// The first page of an opened document, drawn as the document is opened.
Content pdf_preview(ui::Ctx& ctx, std::vector<uint8_t> bytes) {
  auto opened = pdf::open_first(std::move(bytes), PDF_PAGE_SCALE);
  if (!opened) return CORRUPT;
  Pdf p;
  p.doc = std::make_shared<const pdf::Document>(std::move(opened->doc));
  p.page_count = p.doc->pages;
  auto page = opened->first ? pdf_page_tiles(ctx, std::move(*opened->first)) : std::nullopt;
  if (!page) return not_shown();
  p.tiles = std::move(page->tiles);
  p.width = page->width;
  p.height = page->height;
  return p;
}

}  // namespace

Content load(ui::Ctx& ctx, const std::string& path) {
  std::string ext = extension(path);
  std::string_view kind = kind_of(ext);
  uint64_t limit = read_limit(kind);

  auto opened = quorlin::platform::open_regular(path.c_str());
  if (!opened) return cannot_show(opened.error());
  const int fd = *opened;
  auto file = share_fd(fd);
  auto size = file_size(fd);
  if (!size) return cannot_show(size.error());
  // Documents and pictures larger than their limit are not previewed at
  // all, so their bytes are not read just to be dropped.
  bool big = *size > limit;
  if (big && (kind == "Pdf" || kind == "Odf" || kind == "Document" || kind == "Image")) {
    return Message{fmt::format("File is too large to preview (limit {}).", limit_text(limit))};
  }
  auto bytes = quorlin::platform::read_up_to(fd, limit, *size);
  if (!bytes) return cannot_show(bytes.error());
  file.reset();
  if (kind == "Text") {
    if (dump_only(*bytes)) return hex_dump(path);
    return text_preview(std::move(*bytes), big);
  }
  if (kind == "Image") return picture_preview(ctx, ext, std::move(*bytes));
  if (kind == "Pdf") return pdf_preview(ctx, std::move(*bytes));
  if (kind == "Media") {
    int err = 0;
    auto m = media::preview(path, ext, *bytes, err);
    if (!m) return cannot_show(err);
    return std::move(*m);
  }
  if (kind == "Odf" || kind == "Document") {
    auto parsed = office::parse(ext, *bytes);
    if (auto* why = std::get_if<std::string>(&parsed)) return Message{std::move(*why)};
    return Office{std::make_shared<const office::Blocks>(std::move(std::get<office::Blocks>(parsed)))};
  }
  if (kind == "Binary") {
    if (!dump_only(*bytes) && looks_textual(*bytes)) return text_preview(std::move(*bytes), big);
    return hex_dump(path);
  }
  return not_shown();
}

std::expected<std::vector<uint8_t>, std::string> read_tail(const std::string& path, uint64_t n) {
  auto opened = quorlin::platform::open_regular(path.c_str());
  if (!opened) return std::unexpected(os_error(opened.error()));
  const int fd = *opened;
  auto file = share_fd(fd);
  auto size = file_size(fd);
  if (!size) return std::unexpected(os_error(size.error()));
  off_t start = static_cast<off_t>(*size > n ? *size - n : 0);
  if (::lseek(fd, start, SEEK_SET) < 0) return std::unexpected(os_error(errno));
  auto bytes = quorlin::platform::read_up_to(fd, n, n);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return std::move(*bytes);
}

}  // namespace quorlin_viewer
