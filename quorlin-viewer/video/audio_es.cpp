// Audio extraction from AVI, program and transport streams, and raw AC-3.
#include "quorlin-viewer/video/audio_es.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "quorlin-viewer/media/bytes.hpp"
#include "quorlin-viewer/video/avi.hpp"
#include "quorlin-viewer/video/mpeg.hpp"

namespace quorlin_viewer::video {

using media::at_is;
using media::find;
using media::has;

namespace {

// Checked before each packet in collect(), so the result can pass the limit by the last packet
// taken.
constexpr size_t kMaxAudio = 256u << 20;

// Overwrites four existing bytes, lowest byte first; the buffer must already reach at + 4.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends every packet of the demultiplexer, up to the audio limit; with
// a substream number, only packets of that AC-3 substream, without their
// 4-byte header.
void collect(Demux& d, std::vector<uint8_t>& out, std::optional<uint8_t> substream = std::nullopt) {
  while (out.size() <= kMaxAudio) {
    auto p = d.next();
    if (!p) break;
    std::span<const uint8_t> b(p->data);
    if (substream) {
      // The first byte of a payload is its substream number; packets of other substreams are
      // skipped.
      if (b.empty() || b[0] != *substream) continue;
      b = b.subspan(std::min<size_t>(4, b.size()));
    }
    out.insert(out.end(), b.begin(), b.end());
  }
}

// Finds the first audio stream's format block in the head, picks the output format from its tag,
// then collects that stream's chunks. PCM gets a WAV header in front; MP3 and AC-3 are written as
// they are.
std::optional<std::pair<std::vector<uint8_t>, std::string>> from_avi(int fd, std::span<const uint8_t> head) {
  Reader reader(fd);
  auto movi = movi_list(head);
  if (!movi) return std::nullopt;
  auto auds = avi_stream(head, movi->start, "auds");
  if (!auds) return std::nullopt;
  auto f = find(head, "strf", auds->first);
  // The block must lie before the media data, or it would be a chance match inside the packets.
  if (!f || *f >= movi->start || !has(head, *f, 8)) return std::nullopt;
  // The chunk's length follows its four-letter name. The format tag alone takes two bytes, so a
  // length of 0 or 1 is refused.
  uint32_t h = media::le32(head, *f + 4);
  if (h <= 1) return std::nullopt;
  size_t n = std::min<uint32_t>(h, 64);
  if (!has(head, *f + 8, n)) return std::nullopt;
  std::span<const uint8_t> block = head.subspan(*f + 8, n);
  uint16_t tag = media::le16(block, 0);
  std::string format;
  std::vector<uint8_t> out;
  if (tag == 1) {
    format = "wav";
    // The length is given explicitly because the text contains zero bytes, which hold the place of
    // the size filled in later.
    for (char c : std::string_view("RIFF\0\0\0\0WAVEfmt ", 16)) out.push_back(uint8_t(c));
    // Makes room for the length of the format block at offset 16, which put32 then writes.
    out.resize(out.size() + 4);
    put32(out, 16, uint32_t(n));
    out.insert(out.end(), block.begin(), block.end());
    for (char c : std::string_view("data\0\0\0\0", 8)) out.push_back(uint8_t(c));
  } else if (tag == 0x50 || tag == 0x55) {
    format = "mp3";
  } else if (tag == 0x2000) {
    format = "ac3";
  } else {
    return std::nullopt;
  }
  size_t header = out.size();
  Avi avi(std::move(reader), *movi, 0.04, auds->second, {"wb", ""});
  collect(avi, out);
  if (format == "wav") {
    // Both sizes are known only after collecting. With a 16-byte format block the header is 44
    // bytes; 1,000 bytes of audio then give 1,036 at offset 4 and 1,000 at offset 40.
    put32(out, 4, static_cast<uint32_t>(out.size() - 8));
    put32(out, header - 4, static_cast<uint32_t>(out.size() - header));
  }
  return std::pair{std::move(out), format};
}

}  // namespace

// Recognises the container by its first bytes and tries raw AC-3, AVI, transport stream and
// program stream in that order. The result pairs the audio bytes with a format name.
std::optional<std::pair<std::vector<uint8_t>, std::string>> audio_es(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  auto head = ::fstat(fd, &st) == 0 ? read_head(fd, HEAD_BYTES) : std::nullopt;
  if (!head) {
    ::close(fd);
    return std::nullopt;
  }
  const auto& h = *head;
  auto size = static_cast<uint64_t>(st.st_size);
  // 0B 77 is the sync word that starts an AC-3 frame.
  if (h.size() >= 2 && h[0] == 0x0B && h[1] == 0x77) {
    Reader r(fd);
    std::vector<uint8_t> out = h;
    // The head is already in `out`, so reading goes on right behind it.
    r.seek(h.size());
    std::vector<uint8_t> chunk(1 << 16);
    while (out.size() < h.size() + kMaxAudio) {
      uint64_t left = size > r.pos() ? size - r.pos() : 0;
      // The smallest of what the file has left, the chunk buffer and the room under the limit;
      // zero means the end of the file.
      size_t n = static_cast<size_t>(std::min<uint64_t>({left, chunk.size(), h.size() + kMaxAudio - out.size()}));
      if (n == 0) break;
      if (!r.read(std::span(chunk).first(n))) return std::nullopt;
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    }
    return std::pair{std::move(out), std::string("ac3")};
  }
  if (h.size() < 4) {
    ::close(fd);
    return std::nullopt;
  }
  if (h.size() >= 12 && at_is(h, 0, "RIFF") && at_is(h, 8, "AVI ")) return from_avi(fd, h);
  if (auto layout = ts_layout(h)) {
    std::string format;
    uint16_t pid = 0;
    // The first stream with a known type wins, and the rest are not looked at. Type 0x87, enhanced
    // AC-3, is also reported as "ac3".
    for (auto [type, p] : ts_streams(h, layout->first, layout->second)) {
      format = type == 0x03 || type == 0x04 ? "mp3" : type == 0x0F ? "aac" : type == 0x81 || type == 0x87 ? "ac3" : "";
      if (!format.empty()) {
        pid = p;
        break;
      }
    }
    if (format.empty()) {
      ::close(fd);
      return std::nullopt;
    }
    Mpeg m(Reader(fd), Mpeg::Transport, size, 0);
    m.follow_pid(layout->first, layout->second, pid);
    std::vector<uint8_t> out;
    collect(m, out);
    return std::pair{std::move(out), format};
  }
  if (at_is(h, 0, std::string_view("\0\0\1\xBA", 4))) {
    Mpeg m(Reader(fd), Mpeg::Program, size, 0);
    std::vector<uint8_t> out;
    // MPEG audio in the head takes precedence; the private stream that can carry AC-3 is tried
    // only without it.
    if (find(h, std::string_view("\0\0\1\xC0", 4), 0)) {
      m.take_ids(0xC0, 0xC0);
      collect(m, out);
      return std::pair{std::move(out), std::string("mp3")};
    }
    auto p = find(h, std::string_view("\0\0\1\xBD", 4), 0);
    if (!p || !has(h, *p + 8, 1)) return std::nullopt;
    // Byte 8 of the packet gives the length of the optional header, which starts at byte 9. With a
    // length of 5 the payload, and so the substream number, is at byte 14.
    size_t at = *p + 9 + h[*p + 8];
    // AC-3 substreams are numbered 0x80 to 0x87; the first private packet alone decides, so
    // another kind of data there ends the search.
    if (!has(h, at, 1) || h[at] < 0x80 || h[at] > 0x87) return std::nullopt;
    m.take_ids(0xBD, 0xBD);
    collect(m, out, h[at]);
    return std::pair{std::move(out), std::string("ac3")};
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace quorlin_viewer::video
