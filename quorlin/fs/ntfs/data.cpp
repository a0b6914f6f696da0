// Stream data (resident, runs, sparse, compressed), file reads, the cluster
// bitmap, extended attributes and security descriptors.
#include <algorithm>
#include <bit>

#include "quorlin/arith.hpp"
#include "quorlin/fs/ntfs/internal.hpp"

namespace quorlin::fs::ntfs {
namespace {

using namespace quorlin::bytes;

constexpr uint64_t kStreamBytesMax = 0x100000;
// Real compression units are 16 clusters of at most 4 KiB; anything larger
// than this comes from a damaged or hostile header.
constexpr uint64_t kMaxUnitBytes = 0x100000;
// No real volume has more than 2^32 clusters, so its bitmap is at most
// 512 MiB long.
constexpr uint64_t kMaxBitmapBytes = (uint64_t(1) << 29) + 1;
constexpr size_t kMaxEaPairs = 4096;
constexpr uint64_t kSdsBlock = 0x40000;
constexpr int kMaxSdsSteps = 1'000'000;

// Clusters of VCNs [first, first + count) that the runs map to the volume.
uint64_t mapped_in(const RunList& runs, uint64_t first, uint64_t count) {
  uint64_t vcn = 0, mapped = 0, end = first + count;
  for (const auto& r : runs) {
    if (vcn >= end) break;
    uint64_t rend = arith::sat_add(vcn, r.length);
    if (r.lcn && rend > first) mapped += std::min(rend, end) - std::max(vcn, first);
    vcn = rend;
  }
  return mapped;
}

}  // namespace

Result<size_t> Ntfs::read_s(const Stream& s, uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= s.size) return size_t(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), s.size - offset));
  auto out = buf.first(n);
  if (s.resident) {
    // A resident value shorter than its size reads as zeros past its end.
    std::fill(out.begin(), out.end(), uint8_t(0));
    if (offset < s.resident->size()) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, s.resident->size() - offset));
      std::copy_n(s.resident->begin() + static_cast<ptrdiff_t>(offset), k, out.begin());
    }
    return n;
  }
  if (s.compressed && n > 0) {
    auto r = read_compressed(s, offset, out);
    if (!r) return r;
  } else if (auto r = read_runs(*dev_, s.runs, mft_.boot.cluster_size(), offset, out); !r) {
    return fail(r.error());
  }
  if (s.init_size < offset + n) {
    size_t from = static_cast<size_t>(s.init_size > offset ? s.init_size - offset : 0);
    std::fill(out.begin() + from, out.end(), uint8_t(0));
  }
  return n;
}

Result<size_t> Ntfs::read_compressed(const Stream& s, uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t cs = mft_.boot.cluster_size(), m = s.unit_clusters;
  const uint64_t unit = cs * m;
  if (unit == 0 || unit > kMaxUnitBytes) return fail(ErrorKind::InvalidData, "compression unit too large");
  size_t done = 0;
  while (done < out.size()) {
    uint64_t p = offset + done, k = p / unit, in = p % unit;
    auto piece = out.subspan(done, static_cast<size_t>(std::min<uint64_t>(out.size() - done, unit - in)));
    done += piece.size();
    uint64_t a = s.runs.empty() ? 0 : mapped_in(s.runs, k * m, m);
    if (a == 0) {
      std::fill(piece.begin(), piece.end(), uint8_t(0));
    } else if (a >= m) {
      if (auto r = read_runs(*dev_, s.runs, cs, p, piece); !r) return fail(r.error());
    } else {
      std::vector<uint8_t> packed(static_cast<size_t>(a * cs));
      if (auto r = read_runs(*dev_, s.runs, cs, k * unit, packed); !r) return fail(r.error());
      auto plain = lznt1_decompress(packed, static_cast<size_t>(unit));
      plain.resize(static_cast<size_t>(unit), 0);
      std::copy_n(plain.begin() + static_cast<ptrdiff_t>(in), piece.size(), piece.begin());
    }
  }
  return out.size();
}

Result<std::vector<uint8_t>> Ntfs::stream_bytes(const Stream& s) const {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(s.size, kStreamBytesMax)), 0);
  auto n = read_s(s, 0, buf);
  if (!n) return fail(n.error());
  buf.resize(*n);
  return buf;
}

Result<size_t> Ntfs::read_named(const FileEntry& entry, std::string_view name, uint64_t offset,
                                std::span<uint8_t> buf, ErrorKind missing_kind, const char* missing) const {
  auto rec = mft_.record(*dev_, entry.id);
  if (!rec) return fail(ErrorKind::InvalidData, "MFT record unreadable");
  auto s = stream(rec->attrs, kData, name, mft_.boot.cluster_size());
  if (!s) return fail(missing_kind, missing);
  return read_s(*s, offset, buf);
}

Result<size_t> Ntfs::read(const FileEntry& entry, uint64_t offset, std::span<uint8_t> buf) {
  return read_named(entry, "", offset, buf, ErrorKind::InvalidData, "no $DATA attribute");
}

Result<size_t> Ntfs::read_stream(const FileEntry& entry, std::string_view name, uint64_t offset,
                                 std::span<uint8_t> buf) {
  return read_named(entry, name, offset, buf, ErrorKind::NotFound, "no such stream");
}

std::optional<std::vector<uint8_t>> Ntfs::bitmap() const {
  uint64_t clusters = mft_.boot.cluster_count();
  auto rec = mft_.record(*dev_, 6);
  if (!rec) return std::nullopt;
  auto s = stream(rec->attrs, kData, "");
  if (!s) return std::nullopt;
  uint64_t n = std::min(s->size, clusters / 8 + 1);
  if (n > kMaxBitmapBytes) return std::nullopt;
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  auto got = read_s(*s, 0, buf);
  if (!got || *got != n) return std::nullopt;
  return buf;
}

std::optional<std::pair<uint64_t, uint64_t>> Ntfs::usage() {
  uint64_t clusters = mft_.boot.cluster_count();
  auto bm = bitmap();
  if (!bm) return std::nullopt;
  uint64_t used = 0, whole = std::min<uint64_t>(bm->size(), clusters / 8);
  for (uint64_t i = 0; i < whole; ++i) used += std::popcount((*bm)[i]);
  if (whole < bm->size() && clusters % 8) used += std::popcount(uint8_t((*bm)[whole] & ((1u << (clusters % 8)) - 1)));
  return std::pair{clusters, used};
}

std::optional<std::vector<Run>> Ntfs::free_extents() {
  auto bm = bitmap();
  if (!bm) return std::nullopt;
  return free_runs(*bm, mft_.boot.cluster_count(), false, 0, mft_.boot.cluster_size());
}

Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> Ntfs::xattrs(const FileEntry& entry) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  auto rec = mft_.record(*dev_, entry.id);
  if (!rec) return fail(ErrorKind::InvalidData, "MFT record unreadable");
  auto s = stream(rec->attrs, kEa, "");
  if (!s) return out;
  auto data = stream_bytes(*s);
  if (!data) return fail(data.error());
  Bytes b = *data;
  size_t pos = 0;
  if (b.size() < 8) return out;
  while (out.size() < kMaxEaPairs) {
    uint32_t next = le32(b, pos);
    uint8_t nlen = u8(b, pos + 5);
    uint16_t vlen = le16(b, pos + 6);
    if (!fits(b, pos, 9 + uint64_t(nlen) + vlen)) break;
    std::string name;
    Bytes raw = b.subspan(pos + 8, nlen);
    // Decoded whole: an EA name is not cut at a NUL byte of its own.
    for (size_t i = 0; i < raw.size();) {
      size_t zero = i;
      while (zero < raw.size() && raw[zero] != 0) ++zero;
      name += util::utf8_str(raw.subspan(i, zero - i));
      if (zero < raw.size()) name.push_back('\0');
      i = zero + 1;
    }
    Bytes val = b.subspan(pos + 9 + nlen, vlen);
    out.emplace_back(std::move(name), std::vector<uint8_t>(val.begin(), val.end()));
    if (next < 8) break;
    pos += next;
    if (pos >= b.size() || b.size() - pos < 8) break;
  }
  return out;
}

std::optional<std::vector<uint8_t>> Ntfs::security(const FileEntry& entry) {
  auto rec = mft_.record(*dev_, entry.id);
  if (!rec) return std::nullopt;
  if (auto sd = stream(rec->attrs, kSecurityDesc, "")) {
    auto b = stream_bytes(*sd);
    if (!b) return std::nullopt;
    return std::move(*b);
  }
  const Attr* si = nullptr;
  for (const auto& a : rec->attrs)
    if (a.type_code == kStandardInfo) {
      si = &a;
      break;
    }
  if (!si || !si->resident || si->resident->size() < 56) return std::nullopt;
  uint32_t id = le32(*si->resident, 0x34);
  auto secure = mft_.record(*dev_, 9);
  if (!secure) return std::nullopt;
  auto sds = stream(secure->attrs, kData, "$SDS");
  if (!sds) return std::nullopt;
  return sds_lookup(*sds, id);
}

std::optional<std::vector<uint8_t>> Ntfs::sds_lookup(const Stream& sds, uint32_t id) const {
  uint64_t p = 0;
  for (int step = 0; step < kMaxSdsSteps; ++step) {
    if (p > sds.size || sds.size - p < 20) return std::nullopt;
    uint8_t hdr[20];
    if (!read_s(sds, p, hdr)) return std::nullopt;
    uint32_t len = le32(hdr, 0x10);
    bool real = le64(hdr, 8) == p && len >= 20 && (p % kSdsBlock) + len <= kSdsBlock;
    if (real && le32(hdr, 4) == id) {
      std::vector<uint8_t> sd(len - 20, 0);
      if (!read_s(sds, p + 20, sd)) return std::nullopt;
      return sd;
    }
    p = real ? p + ((uint64_t(len) + 15) & ~uint64_t(15)) : (p / kSdsBlock + 1) * kSdsBlock;
  }
  return std::nullopt;
}

}  // namespace quorlin::fs::ntfs
