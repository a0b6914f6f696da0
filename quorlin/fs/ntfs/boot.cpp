// The boot sector, recognition, opening and the volume's property group.
#include <fmt/format.h>

#include <cstring>

#include "quorlin/arith.hpp"
#include "quorlin/fs/ntfs/internal.hpp"

namespace quorlin::fs::ntfs {
namespace {

using namespace quorlin::bytes;

constexpr uint64_t kMaxCluster = 0x4000000;
constexpr uint64_t kMaxIndexBlock = 0x4000000;
constexpr const char* kMftCorrupt =
    "Unable to open the volume because $MFT file is corrupted. Scan drive to reconstruct file system.";

// A positive byte counts clusters; a negative one v gives 2^min(-v, 31) bytes.
uint64_t sized_by_byte(uint8_t raw, uint64_t cluster) {
  int8_t c = static_cast<int8_t>(raw);
  if (c >= 0) return uint64_t(c) * cluster;
  return uint64_t(1) << std::min(-int(c), 31);
}

std::optional<uint32_t> decode_spc(uint8_t v) {
  if (v == 0) return std::nullopt;
  uint32_t n = v <= 240 ? v : uint32_t(1) << (256 - v);
  if (!arith::is_pow2(n)) return std::nullopt;
  return n;
}

uint64_t volume_bytes(const Boot& b) {
  return arith::sat_mul(arith::sat_add(b.total_sectors, uint64_t(1)), uint64_t(b.bytes_per_sector));
}

}  // namespace

std::optional<Boot> Boot::parse(Bytes b) {
  if (b.size() < 512 || std::memcmp(b.data() + 3, "NTFS    ", 8) != 0 || le16(b, 0x1FE) != 0xAA55)
    return std::nullopt;
  Boot boot;
  boot.bytes_per_sector = le16(b, 0x0B);
  if (!arith::is_pow2(boot.bytes_per_sector) || boot.bytes_per_sector < 512 || boot.bytes_per_sector > 4096)
    return std::nullopt;
  auto spc = decode_spc(b[0x0D]);
  if (!spc) return std::nullopt;
  boot.sectors_per_cluster = *spc;
  uint64_t cluster = boot.cluster_size();
  if (cluster > kMaxCluster) return std::nullopt;
  boot.total_sectors = le64(b, 0x28);
  boot.mft_lcn = le64(b, 0x30);
  if (boot.total_sectors == 0 || boot.mft_lcn >= arith::sat_add(boot.total_sectors, uint64_t(1)) / *spc)
    return std::nullopt;
  boot.mirror_lcn = le64(b, 0x38);
  boot.record_size = sized_by_byte(b[0x40], cluster);
  boot.index_size = sized_by_byte(b[0x44], cluster);
  boot.serial = le64(b, 0x48);
  if (!arith::is_pow2(boot.record_size) || boot.record_size < 512 || boot.record_size > 65536) return std::nullopt;
  if (boot.index_size < 512 || boot.index_size > kMaxIndexBlock) return std::nullopt;
  return boot;
}

std::vector<props::PropGroup> props_for(const Boot& b, const std::string& label, const std::optional<Version>& v) {
  uint64_t cs = b.cluster_size();
  props::PropGroup g("NTFS Information");
  g.push("Sector Size", b.bytes_per_sector);
  g.push("Cluster Size", cs);
  g.push("MFT Position", arith::sat_mul(cs, b.mft_lcn));
  g.push("MFT Mirror Position", arith::sat_mul(cs, b.mirror_lcn));
  g.push("MFT Record Size", b.record_size);
  g.push("Index Block Size", b.index_size);
  g.push("Volume Serial", fmt::format("{:016X}", b.serial));
  g.push("Volume Name", label);
  g.push("Volume Size", volume_bytes(b));
  if (v) {
    g.push("Major Version", unsigned(v->first));
    g.push("Minor Version", unsigned(v->second));
  }
  return {std::move(g)};
}

std::optional<Recognized> recognize(const io::BlockIo& device) {
  auto sector = device.read_vec(0, 512);
  if (!sector) return std::nullopt;
  auto boot = Boot::parse(*sector);
  if (!boot) return std::nullopt;
  std::string label;
  std::optional<Version> version;
  if (auto mft = Mft::load(device, *boot)) std::tie(label, version) = mft->volume_info(device);
  Recognized r;
  r.label = label;
  r.props = props_for(*boot, label, version);
  r.size = volume_bytes(*boot);
  r.block_size = static_cast<uint32_t>(boot->cluster_size());
  r.kind = FsKind::Ntfs;
  return r;
}

Result<std::unique_ptr<Ntfs>> Ntfs::create(io::Device device) {
  auto sector = device->read_vec(0, 512);
  if (!sector) return fail(sector.error());
  auto boot = Boot::parse(*sector);
  if (!boot) return fail(ErrorKind::InvalidData, "not an NTFS boot sector");
  auto mft = Mft::load(*device, *boot);
  if (!mft) return fail(ErrorKind::InvalidData, kMftCorrupt);
  auto [label, version] = mft->volume_info(*device);
  return std::make_unique<Ntfs>(std::move(*mft), std::move(label), std::move(device), version);
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  auto v = Ntfs::create(std::move(device));
  if (!v) return fail(v.error());
  return std::unique_ptr<FileSystem>(std::move(*v));
}

}  // namespace quorlin::fs::ntfs
