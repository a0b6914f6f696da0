// MPEG program, transport and elementary streams: PES packets of the
// followed stream with their times, and the transport stream's tables.
#include "quorlin-viewer/video/mpeg.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/media/bytes.hpp"
#include "quorlin-viewer/media/info.hpp"

namespace quorlin_viewer::video {

using media::find;
using media::has;

namespace {

constexpr size_t kMaxPes = 64u << 20;

// The section of `pid` starting in the first packet of the head that holds
// its start.
std::span<const uint8_t> section(std::span<const uint8_t> head, size_t packet, size_t sync, uint16_t pid) {
  for (size_t p = 0; p + packet <= head.size(); p += packet) {
    auto pk = head.subspan(p + sync, packet - sync);
    if (pk.size() < 4 || pk[0] != 0x47 || !(pk[1] & 0x40)) continue;
    if (((pk[1] & 0x1F) << 8 | pk[2]) != pid || !(pk[3] & 0x10)) continue;
    size_t start = (pk[3] & 0x20) ? size_t{pk.size() > 4 ? pk[4] : 0u} + 5 : 4;
    if (start >= pk.size()) return {};
    size_t sec = start + 1 + pk[start];
    if (sec >= pk.size()) return {};
    return pk.subspan(sec);
  }
  return {};
}

}  // namespace

std::vector<std::pair<uint8_t, uint16_t>> ts_streams(std::span<const uint8_t> head, size_t packet, size_t sync) {
  std::vector<std::pair<uint8_t, uint16_t>> out;
  auto pat = section(head, packet, sync, 0);
  if (pat.size() < 3) return out;
  size_t len = ((size_t(pat[1]) << 8) | pat[2]) & 0xFFF;
  size_t d = len ? len - 1 : 0;
  if (d <= 7 || pat.size() < d) return out;
  std::optional<uint16_t> pmt;
  for (size_t e = 8; e + 4 <= d / 4 * 4; e += 4) {
    if ((pat[e] << 8 | pat[e + 1]) != 0) {
      pmt = static_cast<uint16_t>((pat[e + 2] & 0x1F) << 8 | pat[e + 3]);
      break;
    }
  }
  if (!pmt) return out;
  auto s = section(head, packet, sync, *pmt);
  if (s.size() <= 11) return out;
  size_t slen = ((size_t(s[1]) << 8) | s[2]) & 0xFFF;
  size_t end = std::min(s.size(), slen ? slen - 1 : 0);
  size_t info = (size_t(s[10] & 0x0F) << 8) | s[11];
  if (end < 17 + info) return out;
  for (size_t e = 12 + info; out.size() < 64 && e + 5 <= end;) {
    out.emplace_back(s[e], static_cast<uint16_t>((s[e + 1] & 0x1F) << 8 | s[e + 2]));
    e += 5 + ((size_t(s[e + 3] & 0x0F) << 8) | s[e + 4]);
  }
  return out;
}

Mpeg::Mpeg(Reader reader, Mode mode, uint64_t size, double duration)
    : reader_(std::move(reader)), mode_(mode), size_(size), duration_(duration) {
  reader_.seek(0);
}

void Mpeg::follow_pid(size_t packet, size_t sync, uint16_t pid) {
  packet_ = packet;
  sync_ = sync;
  pid_ = pid;
}

void Mpeg::take_ids(uint8_t lo, uint8_t hi) {
  lo_ = lo;
  hi_ = hi;
}

std::optional<Pkt> Mpeg::from_pes(std::span<const uint8_t> pes) {
  if (pes.size() <= 6) return std::nullopt;
  size_t start;
  if (pes[6] >= 0x80 && pes[6] <= 0xBF) {
    if (pes.size() < 9) return std::nullopt;
    start = 9 + size_t{pes[8]};
  } else {
    size_t q = 6;
    while (q < pes.size() && q < 22 && pes[q] == 0xFF) ++q;
    if (q < pes.size() && (pes[q] & 0xC0) == 0x40) q += 2;
    if (q >= pes.size()) return std::nullopt;
    uint8_t top = pes[q] >> 4;
    start = q + (top == 2 ? 5 : top == 3 ? 10 : 1);
  }
  if (start > pes.size()) return std::nullopt;
  Pkt p;
  if (auto ts = media::pes_pts(pes, 0)) {
    if (!first_) first_ = *ts;
    p.pts = double((*ts - *first_) & ((1ull << 33) - 1)) / 90000.0;
  }
  p.data.assign(pes.begin() + static_cast<ptrdiff_t>(start), pes.end());
  return p;
}

std::optional<Pkt> Mpeg::transport() {
  std::vector<uint8_t> pk(packet_);
  for (;;) {
    uint64_t at = reader_.pos();
    if (!reader_.read(pk)) {
      std::vector<uint8_t> last;
      last.swap(pes_);
      if (last.size() >= 10) return from_pes(last);
      return std::nullopt;
    }
    const uint8_t* b = pk.data() + sync_;
    if (b[0] != 0x47) {
      auto g = std::find(pk.begin() + 1, pk.end(), 0x47);
      size_t idx = static_cast<size_t>(g - pk.begin());
      reader_.seek(at + std::max<size_t>(idx, sync_ + 1) - sync_);
      continue;
    }
    if (((b[1] & 0x1F) << 8 | b[2]) != pid_ || !(b[3] & 0x10)) continue;
    size_t start = sync_ + ((b[3] & 0x20) ? size_t{b[4]} + 5 : 4);
    if (start > pk.size()) continue;
    std::span<const uint8_t> payload(pk.data() + start, pk.size() - start);
    if (b[1] & 0x40) {
      std::vector<uint8_t> done;
      done.swap(pes_);
      pes_.assign(payload.begin(), payload.end());
      if (done.size() >= 10) {
        if (auto p = from_pes(done)) return p;
      }
      continue;
    }
    if (!pes_.empty() && pes_.size() < kMaxPes) pes_.insert(pes_.end(), payload.begin(), payload.end());
  }
}

std::optional<Pkt> Mpeg::program() {
  for (;;) {
    int zeros = 0;
    uint8_t code = 0;
    for (;;) {
      auto b = reader_.byte();
      if (!b) return std::nullopt;
      if (*b == 0) {
        ++zeros;
      } else if (*b == 1 && zeros >= 2) {
        auto c = reader_.byte();
        if (!c) return std::nullopt;
        code = *c;
        break;
      } else {
        zeros = 0;
      }
    }
    if (code == 0xBA) {
      auto b = reader_.byte();
      if (!b) return std::nullopt;
      if ((*b >> 6) == 1) {
        std::array<uint8_t, 9> rest;
        if (!reader_.read(rest)) return std::nullopt;
        reader_.skip(rest[8] & 7);
      } else {
        reader_.skip(7);
      }
      continue;
    }
    if (code < 0xBB) continue;
    std::array<uint8_t, 2> l;
    if (!reader_.read(l)) return std::nullopt;
    size_t len = size_t{l[0]} << 8 | l[1];
    if (code < lo_ || code > hi_) {
      reader_.skip(len);
      continue;
    }
    std::vector<uint8_t> pes{0, 0, 1, code, l[0], l[1]};
    pes.resize(6 + len);
    if (!reader_.read(std::span(pes).subspan(6))) return std::nullopt;
    if (auto p = from_pes(pes)) return p;
  }
}

std::optional<Pkt> Mpeg::next() {
  if (mode_ == Transport) return transport();
  if (mode_ == Program) return program();
  Pkt p;
  p.data.resize(256 * 1024);
  uint64_t at = reader_.pos(), left = size_ > at ? size_ - at : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(left, p.data.size()));
  p.data.resize(n);
  if (n == 0 || !reader_.read(p.data)) return std::nullopt;
  return p;
}

bool Mpeg::seek(double t) {
  if (!(duration_ > 0)) return false;
  double f = std::clamp(t / duration_, 0.0, 1.0) * double(size_);
  uint64_t pos = f >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(f);
  if (mode_ == Transport) pos -= pos % packet_;
  pes_.clear();
  reader_.seek(pos);
  return true;
}

std::optional<Source> mpeg_open(int fd, std::span<const uint8_t> head, uint64_t size, const std::string& path) {
  Reader reader(fd);
  Source src;
  Mpeg::Mode mode;
  std::optional<std::pair<size_t, size_t>> layout = ts_layout(head);
  uint16_t pid = 0;
  if (layout) {
    bool found = false;
    for (auto [type, p] : ts_streams(head, layout->first, layout->second)) {
      found = true;
      if (type == 0x01 || type == 0x02) src.codec = Codec::Mpeg12;
      else if (type == 0x10) src.codec = Codec::Mpeg4;
      else if (type == 0x1B) src.codec = Codec::H264;
      else if (type == 0x24) src.codec = Codec::Hevc;
      else found = false;
      if (found) {
        pid = p;
        break;
      }
    }
    if (!found) return std::nullopt;
    mode = Mpeg::Transport;
  } else if (head[3] == 0xBA) {
    auto v = find(head, std::string_view("\0\0\1\xE0", 4), 0);
    if (!v) return std::nullopt;
    auto rest = head.subspan(*v);
    if (find(rest, std::string_view("\0\0\1\xB3", 4), 0)) src.codec = Codec::Mpeg12;
    else if (find(rest, std::string_view("\0\0\1\xB0", 4), 0) || find(rest, std::string_view("\0\0\1\x20", 4), 0))
      src.codec = Codec::Mpeg4;
    else src.codec = Codec::H264;
    mode = Mpeg::Program;
  } else {
    src.codec = Codec::Mpeg12;
    mode = Mpeg::Elementary;
  }
  auto tail = read_tail(path, 1 << 20);
  std::vector<uint8_t> none;
  src.duration = media::mpeg_duration(head, tail ? *tail : none, size).value_or(0.0);
  src.fps = 25.0;
  if (auto sq = find(head, std::string_view("\0\0\1\xB3", 4), 0); sq && has(head, *sq + 7, 1)) {
    static constexpr std::array<double, 9> kRates{0.0, 23.976, 24.0, 25.0, 29.97, 30.0, 50.0, 59.94, 60.0};
    unsigned code = head[*sq + 7] & 0x0F;
    if (code < kRates.size() && kRates[code] > 0) src.fps = kRates[code];
  }
  auto m = std::make_unique<Mpeg>(std::move(reader), mode, size, src.duration);
  if (layout) m->follow_pid(layout->first, layout->second, pid);
  src.demux = std::move(m);
  return src;
}

}  // namespace quorlin_viewer::video
