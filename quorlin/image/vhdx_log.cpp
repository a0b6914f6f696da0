// The VHDX log, replayed in memory: the newest complete sequence of log
// entries becomes an overlay of changed 4 KiB pages over the image file,
// which is never written.
#include <cstring>
#include <map>

#include "quorlin/checksum.hpp"
#include "quorlin/image/internal.hpp"
#include "quorlin/log.hpp"

namespace quorlin::image::vhdx {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kMiB = 1 << 20;
constexpr size_t kMaxPages = 65536;
constexpr std::string_view kTarget = "quorlin::image::vhdx";

using Page = std::shared_ptr<const std::vector<uint8_t>>;

struct Descriptor {
  uint64_t offset = 0, length = 0;
  Page data;  // absent for a zero descriptor
};

struct LogEntry {
  std::vector<Descriptor> descriptors;
  uint64_t sequence = 0, length = 0, tail = 0, last_offset = 0;
};

class LogOverlay final : public io::BlockIo {
 public:
  std::map<uint64_t, Page> pages;
  io::Device file;
  uint64_t total = 0;

  uint64_t size() const override { return total; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return file->name(); }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (out_of_range(offset, buf.size(), total)) return fail(past_end("read past end of file"));
    for (size_t done = 0; done < buf.size();) {
      const uint64_t pos = offset + done, in = pos % kPage;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size() - done, kPage - in));
      auto out = buf.subspan(done, n);
      done += n;
      if (auto it = pages.find(pos / kPage); it != pages.end()) {
        std::memcpy(out.data(), it->second->data() + in, n);
        continue;
      }
      const uint64_t have = std::min<uint64_t>(n, arith::sat_sub(file->size(), pos));
      if (have > 0)
        if (auto r = file->read_at(pos, out.first(have)); !r) return r;
      std::fill(out.begin() + static_cast<ptrdiff_t>(have), out.end(), 0);
    }
    return {};
  }
};

// Circular reads inside the log held in memory.
struct Log {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> read(uint64_t p, uint64_t n) const {
    std::vector<uint8_t> out(n);
    const uint64_t len = bytes.size();
    for (uint64_t done = 0; done < n;) {
      const uint64_t at = (p + done) % len;
      const uint64_t k = std::min(n - done, len - at);
      std::memcpy(out.data() + done, bytes.data() + at, k);
      done += k;
    }
    return out;
  }
};

std::optional<LogEntry> parse_entry(const Log& log, uint64_t p, Bytes guid) {
  auto head = log.read(p, 64);
  if (!starts_with(head, "loge")) return std::nullopt;
  const uint64_t len = bytes::le32(head, 8);
  if (len == 0 || len % kPage != 0 || len > log.bytes.size()) return std::nullopt;
  if (!std::equal(guid.begin(), guid.end(), head.begin() + 32)) return std::nullopt;
  auto e = log.read(p, len);
  const uint32_t stored = bytes::le32(e, 4);
  std::memset(e.data() + 4, 0, 4);
  if (checksum::crc32c(e) != stored) return std::nullopt;
  LogEntry out;
  out.sequence = bytes::le64(e, 16);
  out.length = len;
  out.tail = bytes::le32(e, 12);
  out.last_offset = bytes::le64(e, 56);
  const uint64_t count = bytes::le32(e, 24);
  const uint64_t area = arith::div_ceil<uint64_t>(64 + 32 * count, kPage) * kPage;
  if (area > len) return std::nullopt;
  uint64_t sector = area;
  for (uint64_t i = 0; i < count; ++i) {
    Bytes d = Bytes(e).subspan(64 + 32 * i, 32);
    if (bytes::le64(d, 24) != out.sequence) return std::nullopt;
    Descriptor desc;
    desc.offset = bytes::le64(d, 16);
    if (starts_with(d, "zero")) {
      desc.length = bytes::le64(d, 8);
    } else if (starts_with(d, "desc")) {
      if (sector + kPage > len) return std::nullopt;
      Bytes s = Bytes(e).subspan(sector, kPage);
      if (!starts_with(s, "data") || bytes::le32(s, 4) != uint32_t(out.sequence >> 32) ||
          bytes::le32(s, 4092) != uint32_t(out.sequence))
        return std::nullopt;
      auto page = std::make_shared<std::vector<uint8_t>>(kPage);
      std::memcpy(page->data(), d.data() + 8, 8);
      std::memcpy(page->data() + 8, s.data() + 8, 4084);
      std::memcpy(page->data() + 4092, d.data() + 4, 4);
      desc.length = kPage;
      desc.data = std::move(page);
      sector += kPage;
    } else {
      return std::nullopt;
    }
    out.descriptors.push_back(std::move(desc));
  }
  return out;
}

}  // namespace

Result<io::Device> replay_log(io::Device file, Bytes header) {
  const uint64_t len = bytes::le32(header, 68), off = bytes::le64(header, 72);
  if (len < kMiB || len > 256 * kMiB || len % kMiB != 0 || off % kMiB != 0) {
    return fail(ErrorKind::InvalidData, "bad VHDX log location");
  }
  Log log;
  auto data = file->read_vec(off, len);
  if (!data) return fail(data.error());
  log.bytes = std::move(*data);
  const Bytes guid = bytes::sub(header, 48, 16);
  std::optional<LogEntry> newest;
  for (uint64_t p = 0; p < len; p += kPage) {
    auto e = parse_entry(log, p, guid);
    if (e && (!newest || e->sequence >= newest->sequence)) newest = std::move(e);
  }
  if (!newest) return file;
  std::vector<LogEntry> taken;
  uint64_t p = newest->tail;
  for (uint64_t i = 0; i < len / kPage; ++i) {
    auto e = parse_entry(log, p, guid);
    if (!e || (!taken.empty() && e->sequence != taken.back().sequence + 1)) break;
    p += e->length;
    const bool last = e->sequence == newest->sequence;
    taken.push_back(std::move(*e));
    if (last) break;
  }
  if (taken.empty() || taken.back().sequence != newest->sequence) {
    log::warn(kTarget, "{}: VHDX log has no complete active sequence; not replayed", file->name());
    return file;
  }
  auto overlay = std::make_shared<LogOverlay>();
  overlay->total = std::max(file->size(), newest->last_offset);
  const Page zero = std::make_shared<const std::vector<uint8_t>>(kPage, 0);
  for (const auto& e : taken) {
    for (const auto& d : e.descriptors) {
      if (d.length > 256 * kMiB || d.offset % kPage || d.length % kPage ||
          overlay->pages.size() + d.length / kPage > kMaxPages || out_of_range(d.offset, d.length, UINT64_MAX)) {
        return fail(ErrorKind::InvalidData, "bad VHDX log descriptor");
      }
      for (uint64_t pg = d.offset / kPage; pg < (d.offset + d.length) / kPage; ++pg)
        overlay->pages[pg] = d.data ? d.data : zero;
      overlay->total = std::max(overlay->total, d.offset + d.length);
    }
  }
  log::info(kTarget, "{}: VHDX log replayed in memory ({} sectors)", file->name(), overlay->pages.size());
  overlay->file = std::move(file);
  return io::Device(std::move(overlay));
}

std::optional<std::vector<uint8_t>> checked(const io::BlockIo& dev, uint64_t offset, uint64_t length,
                                            std::string_view signature) {
  auto b = dev.read_vec(offset, length);
  if (!b || !starts_with(*b, signature) || b->size() < 8) return std::nullopt;
  const uint32_t stored = bytes::le32(*b, 4);
  auto copy = *b;
  std::memset(copy.data() + 4, 0, 4);
  if (checksum::crc32c(copy) != stored) return std::nullopt;
  return std::move(*b);
}

}  // namespace quorlin::image::vhdx
