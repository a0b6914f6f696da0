// AVI: the first video stream's chunks of the movi list, and seeking by
// the key frames of the idx1 index.
#include <algorithm>
#include <array>
#include <cmath>

#include "quorlin-viewer/media/bytes.hpp"
#include "quorlin-viewer/video/avi.hpp"

namespace quorlin_viewer::video {

using media::at_is;
using media::find;
using media::has;
using media::le32;

namespace {

constexpr uint32_t kMaxChunk = 64u << 20;
constexpr uint64_t kMaxIndex = 256ull << 20;

std::string upper4(std::span<const uint8_t> b, size_t at) {
  std::string s;
  for (size_t i = 0; i < 4; ++i) {
    char c = static_cast<char>(b[at + i]);
    s += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return s;
}

struct Known {
  Codec codec;
  uint8_t version;
};

std::optional<Known> codec_of(std::span<const uint8_t> b, size_t at) {
  uint32_t v = le32(b, at);
  if (v == 0x10000001 || v == 0x10000002) return Known{Codec::Mpeg12, 0};
  std::string c = upper4(b, at);
  auto in = [&](std::initializer_list<const char*> l) {
    return std::any_of(l.begin(), l.end(), [&](const char* x) { return c == x; });
  };
  if (in({"AVC1", "DAVC", "H264", "X264"})) return Known{Codec::H264, 0};
  if (in({"H265", "HEV1", "HEVC", "HVC1", "X265"})) return Known{Codec::Hevc, 0};
  if (in({"MPEG", "MPG1", "MPG2", "PIM1"})) return Known{Codec::Mpeg12, 0};
  if (in({"DIVX", "DX50", "FMP4", "M4S2", "MP4V", "XVID"})) return Known{Codec::Mpeg4, 0};
  if (in({"MP41", "DIV1", "MPG4"})) return Known{Codec::MsMpeg4, 1};
  if (in({"MP42", "DIV2"})) return Known{Codec::MsMpeg4, 2};
  if (in({"MP43", "DIV3", "DIV4", "DIV5", "DIV6", "DVX3", "AP41", "COL1", "MPG3"})) return Known{Codec::MsMpeg4, 3};
  if (in({"MJPG", "AVRN", "JPGL", "LJPG"})) return Known{Codec::Mjpeg, 0};
  if (in({"VP80"})) return Known{Codec::Vp8, 0};
  if (in({"VP90"})) return Known{Codec::Vp9, 0};
  if (in({"WMV1", "WMV2"})) return Known{Codec::Wmv, 2};
  if (in({"WMV3"})) return Known{Codec::Wmv, 3};
  if (in({"WVC1"})) return Known{Codec::Wmv, 4};
  return std::nullopt;
}

}  // namespace

std::optional<MoviList> movi_list(std::span<const uint8_t> head) {
  if (head.size() < 16) return std::nullopt;
  auto m = find(head, "movi", 12);
  if (!m || *m < 4) return std::nullopt;
  uint64_t size = le32(head, *m - 4);
  return MoviList{*m, *m + size};
}

std::optional<std::pair<size_t, unsigned>> avi_stream(std::span<const uint8_t> head, size_t movi,
                                                     std::string_view type) {
  unsigned n = 0;
  for (auto s = find(head, "strh", 0); s; s = find(head, "strh", *s + 4)) {
    if (*s >= movi) return std::nullopt;
    if (at_is(head, *s + 8, type)) return std::pair<size_t, unsigned>{*s, n};
    ++n;
  }
  return std::nullopt;
}

Avi::Avi(Reader reader, MoviList movi, double spf, unsigned stream, std::array<std::string_view, 2> suffixes)
    : reader_(std::move(reader)), movi_(movi), next_(movi.start + 4), spf_(spf), suffixes_(suffixes) {
  digits_[0] = static_cast<char>('0' + stream / 10 % 10);
  digits_[1] = static_cast<char>('0' + stream % 10);
}

bool Avi::ours(const uint8_t* code) const {
  if (code[0] != uint8_t(digits_[0]) || code[1] != uint8_t(digits_[1])) return false;
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](std::string_view s) {
    return !s.empty() && code[2] == uint8_t(s[0]) && code[3] == uint8_t(s[1]);
  });
}

std::optional<Pkt> Avi::next() {
  for (int i = 0; i < 1'000'000 && next_ + 8 <= movi_.end; ++i) {
    reader_.seek(next_);
    std::array<uint8_t, 8> h;
    if (!reader_.read(h)) return std::nullopt;
    uint32_t size = le32(h, 4);
    if (at_is(h, 0, "LIST")) {
      next_ += 12;
      continue;
    }
    next_ += uint64_t{size} + (size & 1) + 8;
    if (!ours(h.data())) continue;
    double t = spf_ * double(frames_);
    ++frames_;
    if (size == 0 || size > kMaxChunk) continue;
    Pkt p;
    p.pts = t;
    p.data.resize(size);
    if (!reader_.read(p.data)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

void Avi::load_index() {
  index_.emplace();
  uint64_t at = (movi_.end + 1) & ~uint64_t{1};
  reader_.seek(at);
  std::array<uint8_t, 8> h;
  if (!reader_.read(h) || !at_is(h, 0, "idx1")) return;
  uint64_t size = std::min<uint64_t>(le32(h, 4), kMaxIndex);
  std::vector<uint8_t> body(size - size % 16);
  if (!reader_.read(body)) return;
  uint64_t base = body.empty() || le32(body, 8) < movi_.start ? movi_.start : 0;
  uint64_t frame = 0;
  for (size_t e = 0; e + 16 <= body.size(); e += 16) {
    if (!ours(body.data() + e)) continue;
    if (le32(body, e + 4) & 0x10) index_->emplace_back(frame, base + le32(body, e + 8));
    ++frame;
  }
}

bool Avi::seek(double t) {
  if (!index_) load_index();
  double f = t / std::max(spf_, 0.000001);
  uint64_t target = !(f > 0) ? 0 : f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(f);
  const std::pair<uint64_t, uint64_t>* best = nullptr;
  for (const auto& e : *index_) {
    if (e.first <= target) best = &e;
  }
  if (!best) return false;
  next_ = best->second;
  frames_ = best->first;
  return true;
}

std::optional<Source> avi_open(int fd, std::span<const uint8_t> head) {
  Reader reader(fd);  // closes the file on every failure below
  auto movi = movi_list(head);
  if (!movi) return std::nullopt;
  auto vids = avi_stream(head, movi->start, "vids");
  if (!vids) return std::nullopt;
  size_t s = vids->first;
  if (!has(head, s, 36)) return std::nullopt;
  uint32_t scale = le32(head, s + 28), rate = le32(head, s + 32);
  auto f = find(head, "strf", s);
  if (!f || *f >= movi->start || !has(head, *f, 48)) return std::nullopt;
  Source src;
  src.width = le32(head, *f + 12);
  auto h = static_cast<int32_t>(le32(head, *f + 16));
  src.height = static_cast<uint32_t>(h < 0 ? -int64_t{h} : h);
  uint32_t size = le32(head, *f + 4);
  uint64_t extra = std::max<uint32_t>(size, 40) - 40;
  if (has(head, *f + 48, extra)) src.config.assign(head.begin() + *f + 48, head.begin() + *f + 48 + extra);
  auto known = codec_of(head, *f + 24);
  if (!known) known = codec_of(head, s + 12);
  if (!known) return std::nullopt;
  double spf = rate == 0 || scale == 0 ? 0.04 : double(scale) / double(rate);
  auto avih = find(head, "avih", 0);
  if (!avih) return std::nullopt;
  uint32_t total = le32(head, *avih + 24);
  src.fps = 1.0 / spf;
  src.duration = double(total) * spf;
  src.codec = known->codec;
  src.version = known->version;
  src.demux = std::make_unique<Avi>(std::move(reader), *movi, spf, vids->second,
                                    std::array<std::string_view, 2>{"dc", "db"});
  return src;
}

}  // namespace quorlin_viewer::video
