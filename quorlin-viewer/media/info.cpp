// Our own header readers for the information lines: AVI, ASF, FLV and
// MPEG program, transport and elementary streams.
#include "quorlin-viewer/media/info.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::media {

// Builds label and value lines for a media file from its first and last bytes. info compares
// signatures in the head and passes it to the AVI, ASF, FLV or MPEG reader, each of which starts
// its list with the format name. If no reader matches, the descriptor goes on to container_info.
// The readers locate fields at fixed offsets from tags that find locates or from object sizes they
// step through, and they share hms, fourcc_text and wave_format for the text.
std::optional<size_t> find(Bytes bytes, Bytes pattern, size_t start) {
  // start is compared before the subtraction, which would otherwise wrap. The result counts from
  // the beginning of bytes, not from start.
  if (pattern.empty() || start > bytes.size() || bytes.size() - start < pattern.size()) return std::nullopt;
  const uint8_t* b = bytes.data();
  const void* hit = ::memmem(b + start, bytes.size() - start, pattern.data(), pattern.size());
  if (!hit) return std::nullopt;
  return static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
}

std::optional<size_t> find(Bytes bytes, std::string_view pattern, size_t start) {
  return find(bytes, Bytes(reinterpret_cast<const uint8_t*>(pattern.data()), pattern.size()), start);
}

std::string hms(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // negative and not-a-number
  double ms = std::round(seconds * 1000.0);
  // The literal rounds to 2^64 as a double, so this also catches infinity; converting such a value
  // to an integer would be undefined.
  uint64_t t = ms >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ms);
  // 3725.5 seconds are 3725500 ms and print as 01:02:05.500.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", t / 3'600'000, t / 60'000 % 60, t / 1000 % 60, t % 1000);
}

std::string wave_format(uint16_t tag) {
  switch (tag) {
    case 0x0001: return "PCM";
    case 0x0002: return "MS ADPCM";
    case 0x0050: return "MPEG Layer 1/2";
    case 0x0055: return "MPEG Layer 3";
    case 0x00FF:
    case 0x1610: return "AAC";
    case 0x0160: return "WMA v1";
    case 0x0161: return "WMA v2";
    case 0x0162: return "WMA Pro";
    case 0x0163: return "WMA Lossless";
    case 0x2000: return "AC-3";
    default: return fmt::format("format 0x{:04X}", tag);
  }
}

std::string fourcc_text(Bytes b, size_t at) {
  if (!has(b, at, 4)) return {};
  std::string s = lossy_utf8(std::string_view(reinterpret_cast<const char*>(b.data() + at), 4));
  // Zero bytes count as space, so a code padded as "MP3" plus a zero becomes "MP3".
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  return s.substr(i);
}

std::string shortest(double v) { return fmt::format("{}", v); }

std::optional<uint64_t> pes_pts(Bytes b, size_t p) {
  if (!has(b, p, 4) || b[p] != 0 || b[p + 1] != 0 || b[p + 2] != 1) return std::nullopt;
  uint8_t id = b[p + 3];
  // Takes private stream 1 (0xBD), audio (0xC0 to 0xDF) and video (0xE0 to 0xEF); other ids, such
  // as padding, give none.
  if (id != 0xBD && (id < 0xC0 || id > 0xEF)) return std::nullopt;
  if (!has(b, p + 6, 1)) return std::nullopt;
  size_t ts = 0;
  // Top bits 10 mark the MPEG-2 header: the top bit of byte 7 says a time stamp is present, and it
  // starts at byte 9, behind the header length.
  if ((b[p + 6] & 0xC0) == 0x80) {
    if (!has(b, p + 7, 1) || !(b[p + 7] & 0x80)) return std::nullopt;
    ts = p + 9;
  } else {
    // The MPEG-1 header has up to 16 stuffing bytes of 0xFF, then an optional two-byte buffer
    // field that starts with bits 01, then the time stamp.
    size_t q = p + 6;
    while (q < b.size() && b[q] == 0xFF && q < p + 22) ++q;
    if (q >= b.size()) return std::nullopt;
    if ((b[q] & 0xC0) == 0x40) q += 2;
    // The mask accepts 0010 (presentation stamp alone) and 0011 (a decoding stamp follows).
    if (!has(b, q, 1) || (b[q] & 0xE0) != 0x20) return std::nullopt;
    ts = q;
  }
  if (!has(b, ts, 5)) return std::nullopt;
  uint64_t c0 = b[ts], c1 = b[ts + 1], c2 = b[ts + 2], c3 = b[ts + 3], c4 = b[ts + 4];
  // The 33 bits are split 3, 15 and 15, with a marker bit after each group that the shifts drop.
  // Bytes 21 00 05 BF 21 give 2 << 15 | 191 << 7 | 16 = 90000, one second.
  return ((c0 >> 1) & 7) << 30 | c1 << 22 | (c2 >> 1) << 15 | c3 << 7 | c4 >> 1;
}

std::optional<double> mpeg_duration(Bytes head, Bytes tail, uint64_t size) {
  // Stamps are compared within one stream id only; video is tried first, then the first audio
  // stream, then private data.
  for (uint8_t id : {0xE0, 0xC0, 0xBD}) {
    const std::array<uint8_t, 4> code{0, 0, 1, id};
    std::optional<uint64_t> first, last;
    for (auto at = find(head, code, 0); at && !first; at = find(head, code, *at + 1)) first = pes_pts(head, *at);
    for (auto at = find(tail, code, 0); at; at = find(tail, code, *at + 1)) {
      // Each valid stamp replaces the one before, so the last in the tail remains.
      if (auto t = pes_pts(tail, *at)) last = t;
    }
    // The mask undoes a wrap of the 33-bit counter: from 2^33 - 90000 to 90000 is 180000 ticks, or
    // 2 seconds.
    if (first && last) return static_cast<double>((*last - *first) & ((1ull << 33) - 1)) / 90000.0;
  }
  if (head.size() >= 11 && at_is(head, 0, std::string_view("\0\0\1\xB3", 4))) {
    // The sequence header stores the bit rate in 18 bits, in units of 400 bit/s: 02 CE C0 gives
    // 2875 * 400 = 1150000, so 1437500 bytes last 10 seconds.
    uint64_t rate = (uint64_t{head[8]} << 10 | uint64_t{head[9]} << 2 | head[10] >> 6) * 400;
    // All ones stands for a variable rate, from which no length follows.
    if (rate != 0 && rate != 0x3FFFFull * 400) return static_cast<double>(size) * 8.0 / static_cast<double>(rate);
  }
  return std::nullopt;
}

std::optional<double> amf_num(Bytes bytes, std::string_view key) {
  // The pattern fixes the high byte of the two-byte key length at 0, so longer keys cannot be
  // expressed.
  if (key.size() >= 256) return std::nullopt;
  std::string pattern;
  pattern += '\0';
  pattern += static_cast<char>(key.size());
  pattern += key;
  // This zero is the AMF0 type marker for a number. With the length in front, "width" is searched
  // as 00 05 "width" 00 and does not match the end of a longer key.
  pattern += '\0';
  auto at = find(bytes, pattern, 0);
  if (!at || !has(bytes, *at + pattern.size(), 8)) return std::nullopt;
  uint64_t bits = be(bytes, *at + pattern.size(), 8);
  double v;
  // Any bit pattern is accepted, so the result may be infinite or not a number.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

namespace {

Lines avi_lines(Bytes head, size_t a) {
  Lines out{{"Format", "AVI (Audio Video Interleave)"}};
  // a is the position of the "avih" tag, with the data 8 bytes on. The caller has checked that 48
  // bytes are there, which covers the height at a + 44.
  uint32_t us = le32(head, a + 8), frames = le32(head, a + 24), w = le32(head, a + 40), h = le32(head, a + 44);
  // Microseconds per frame times frames: 40000 * 250 is 10 seconds.
  if (us != 0) out.emplace_back("Duration", hms(double(us) * double(frames) / 1e6));
  for (auto s = find(head, "strh", 0); s; s = find(head, "strh", *s + 4)) {
    if (!has(head, *s + 8, 4)) break;
    if (at_is(head, *s + 8, "vids")) {
      std::string codec = has(head, *s + 12, 4) ? fourcc_text(head, *s + 12) : "";
      std::string fps;
      uint32_t scale = le32(head, *s + 28), rate = le32(head, *s + 32);
      // The rate is stored over a scale, so 30000 / 1001 shows as 29.97; a zero scale leaves the
      // frame rate out.
      if (scale != 0 && has(head, *s + 32, 4)) fps = fmt::format(", {:.2f} fps", double(rate) / double(scale));
      out.emplace_back("Video", fmt::format("{}, {}x{}{}", codec, w, h, fps));
    } else if (at_is(head, *s + 8, "auds")) {
      auto f = find(head, "strf", *s);
      // The distance limit keeps a stream without a nearby format chunk from taking that of a much
      // later one. The 16 bytes cover tag, channels and sample rate.
      if (f && *f < *s + 200 && has(head, *f, 16)) {
        out.emplace_back("Audio", fmt::format("{}, {} Hz, {} ch", wave_format(le16(head, *f + 8)), le32(head, *f + 12),
                                              le16(head, *f + 10)));
      } else {
        out.emplace_back("Audio", "audio");
      }
    }
  }
  return out;
}

// GUIDs as stored: the first three fields little-endian.
constexpr std::array<uint8_t, 16> guid(uint32_t a, uint16_t b, uint16_t c, uint64_t d) {
  std::array<uint8_t, 16> g{};
  // 0x8CABDCA1 becomes A1 DC AB 8C.
  for (int i = 0; i < 4; ++i) g[i] = static_cast<uint8_t>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<uint8_t>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<uint8_t>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<uint8_t>(d >> (8 * (7 - i)));
  return g;
}

bool guid_at(Bytes b, size_t at, const std::array<uint8_t, 16>& g) {
  return has(b, at, 16) && std::equal(g.begin(), g.end(), b.begin() + static_cast<ptrdiff_t>(at));
}

Lines asf_lines(Bytes head) {
  static constexpr auto kFile = guid(0x8CABDCA1, 0xA947, 0x11CF, 0x8EE400C00C205365);
  static constexpr auto kStream = guid(0xB7DC0791, 0xA9B7, 0x11CF, 0x8EE600C00C205365);
  static constexpr auto kAudio = guid(0xF8699E40, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
  static constexpr auto kVideo = guid(0xBC19EFC0, 0x5B4D, 0x11CF, 0xA8FD00805F5C442B);
  Lines out{{"Format", "ASF (Windows Media)"}};
  uint32_t n = std::min<uint32_t>(le32(head, 24), 1000);
  uint64_t end = std::min<uint64_t>(head.size(), le64(head, 16));
  // The header object has 16 bytes of GUID, 8 of size, 4 of object count and 2 reserved, so its
  // children start at 30.
  uint64_t o = 30;
  for (uint32_t i = 0; i < n && has(head, o, 24); ++i) {
    if (guid_at(head, o, kFile)) {
      if (has(head, o, 88)) {
        // The play time is in units of 100 ns and includes the preroll, which is in milliseconds:
        // 1230000000 and 3000 give 123 - 3 = 120 seconds.
        double d = double(le64(head, o + 64)) / 1e7 - double(le64(head, o + 80)) / 1000.0;
        out.emplace_back("Duration", hms(std::max(d, 0.0)));
      }
    } else if (guid_at(head, o, kStream) && has(head, o, 40)) {
      if (guid_at(head, o + 24, kAudio)) {
        if (has(head, o, 86)) {
          out.emplace_back("Audio", fmt::format("{}, {} Hz, {} ch", wave_format(le16(head, o + 78)),
                                                le32(head, o + 82), le16(head, o + 80)));
        }
      } else if (guid_at(head, o + 24, kVideo)) {
        std::string codec = has(head, o + 105, 4) ? fourcc_text(head, o + 105) : "";
        out.emplace_back("Video", fmt::format("{}, {}x{}", codec, le32(head, o + 78), le32(head, o + 82)));
      }
    }
    uint64_t size = le64(head, o + 16);
    // An object cannot be smaller than its own header, and a size of 0 would keep the loop in
    // place.
    if (size < 24) break;
    // Compared by subtraction because o + size could wrap for a huge size.
    if (size > end - std::min(o, end)) break;  // o + size passes the end
    o += size;
  }
  return out;
}

std::string flv_audio(uint8_t b) {
  static constexpr std::array<uint32_t, 4> kRates{5512, 11025, 22050, 44100};
  uint8_t f = b >> 4;
  std::string name = f == 0 || f == 3 ? "PCM"
                     : f == 1         ? "ADPCM"
                     : f == 2 || f == 14 ? "MP3"
                     : f == 10           ? "AAC"
                     : f == 11           ? "Speex"
                     : f >= 4 && f <= 6  ? "Nellymoser"
                                         : "audio";
  // For 0xAF the format is 10 (AAC), the rate index 3 (44100 Hz) and the low bit 1 (stereo).
  return fmt::format("{}, {} Hz, {} ch", name, kRates[(b >> 2) & 3], (b & 1) ? 2 : 1);
}

std::string flv_video(uint8_t b) {
  switch (b & 0x0F) {
    case 2: return "Sorenson H.263";
    case 3: return "Screen video";
    case 4: return "On2 VP6";
    case 5: return "On2 VP6 alpha";
    case 7: return "H.264/AVC";
    case 12: return "H.265/HEVC";
    default: return "video";
  }
}

Lines flv_lines(Bytes head) {
  Lines out{{"Format", "Flash Video (FLV)"}};
  auto d = amf_num(head, "duration");
  if (d && std::isfinite(*d) && *d > 0) out.emplace_back("Duration", hms(*d));
  std::optional<std::string> audio, video;
  // Skips the file header, whose length is stored at offset 5, and the four-byte previous tag
  // size; a 9-byte header puts the first tag at 13.
  uint64_t t = uint64_t{be32(head, 5)} + 4;
  for (int i = 0; i < 1000 && !(audio && video); ++i) {
    if (!has(head, t, 5)) break;
    if (!has(head, t, 12)) break;
    uint8_t type = head[t] & 0x1F;
    uint64_t size = be(head, t + 1, 3);
    if (type == 8 && !audio) audio = flv_audio(head[t + 11]);
    if (type == 9 && !video) video = flv_video(head[t + 11]);
    // 11 bytes of tag header, the payload, and 4 bytes repeating the tag size.
    t += size + 15;
  }
  if (video) {
    double w = amf_num(head, "width").value_or(0), h = amf_num(head, "height").value_or(0);
    auto fr = amf_num(head, "framerate");
    std::string fps = fr ? fmt::format(", {:.2f} fps", *fr) : "";
    out.emplace_back("Video", fmt::format("{}, {}x{}{}", *video, shortest(w), shortest(h), fps));
  }
  if (audio) out.emplace_back("Audio", *audio);
  return out;
}

// Indexed by the four-bit frame rate code; the codes without a rate hold 0 and are shown as "0
// fps".
constexpr std::array<double, 16> kMpegRates{0, 23.976, 24, 25, 29.97, 30, 50, 59.94, 60, 0, 0, 0, 0, 0, 0, 0};

Lines mpeg_lines(Bytes head, Bytes tail, uint64_t size, std::string name) {
  Lines out{{"Format", std::move(name)}};
  auto sq = find(head, std::string_view("\0\0\1\xB3", 4), 0);
  if (sq && has(head, *sq + 4, 4)) {
    size_t b = *sq + 4;
    // Two 12-bit numbers share the middle byte: 2D 02 40 is 45 * 16 + 0 = 720 by 2 * 256 + 64 =
    // 576.
    unsigned w = head[b] * 16u + (head[b + 1] >> 4), h = (head[b + 1] & 0x0Fu) * 256u + head[b + 2];
    double rate = kMpegRates[head[b + 3] & 0x0F];
    auto ext = find(head, std::string_view("\0\0\1\xB5", 4), *sq + 4);
    // A sequence extension, marked by 1 in the top four bits, exists only in MPEG-2.
    bool mpeg2 = ext && has(head, *ext + 4, 1) && (head[*ext + 4] >> 4) == 1;
    out.emplace_back("Video", fmt::format("{}, {}x{}, {} fps", mpeg2 ? "MPEG-2 Video" : "MPEG-1 Video", w, h,
                                          shortest(rate)));
  }
  if (find(head, std::string_view("\0\0\1\xC0", 4), 0)) out.emplace_back("Audio", "MPEG audio");
  if (find(head, std::string_view("\0\0\1\xBD", 4), 0)) out.emplace_back("Audio", "AC-3/private stream");
  auto d = mpeg_duration(head, tail, size);
  // Goes right behind the format line, which is present from the start.
  if (d && *d > 0) out.insert(out.begin() + 1, {"Duration", hms(*d)});
  return out;
}

constexpr std::array<uint8_t, 16> kAsfHeader{0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

}  // namespace

std::optional<Lines> info(int fd, Bytes head, Bytes tail, uint64_t size, std::string_view ext) {
  std::optional<Lines> own;
  if (head.size() >= 12 && at_is(head, 0, "RIFF") && at_is(head, 8, "AVI ")) {
    auto a = find(head, "avih", 0);
    // Without a complete main header own stays empty, and the file can still reach container_info.
    if (a && has(head, *a, 48)) own = avi_lines(head, *a);
  }
  if (!own && head.size() >= 28 && guid_at(head, 0, kAsfHeader)) own = asf_lines(head);
  if (!own && head.size() >= 9 && at_is(head, 0, "FLV")) own = flv_lines(head);
  if (!own && !head.empty()) {
    // Transport packets are 188 bytes long, so the sync byte is required at the start of three in
    // a row.
    if (head.size() >= 377 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47) {
      own = mpeg_lines(head, tail, size, "MPEG Transport Stream");
    } else if (at_is(head, 0, std::string_view("\0\0\1\xBA", 4))) {
      bool two = head.size() > 4 && (head[4] >> 6) == 1;
      own = mpeg_lines(head, tail, size, two ? "MPEG-2 Program Stream" : "MPEG-1 System Stream");
    } else if (at_is(head, 0, std::string_view("\0\0\1\xB3", 4))) {
      own = mpeg_lines(head, tail, size, "MPEG Video Elementary Stream");
    }
  }
  if (own) {
    // This path must close the descriptor itself; on the other one container_info takes over
    // ownership.
    if (fd >= 0) ::close(fd);
    return own;
  }
  return container_info(fd, ext);
}

}  // namespace quorlin_viewer::media
