// Fuzz harness: the lost-volume search over an arbitrary record set. The
// input is a drive size (8 bytes) and then records, each a code selector
// (1 byte, picking one of the codes the searches read), a payload length
// (2 bytes) and the payload; volumes already found and carved starts are
// taken from the records' first bytes, and selector 0xFD gives a ReFS page
// run (0x802), so every family search, the candidate checks and the merging
// run on hostile values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorlin/bytes.hpp"
#include "quorlin/scan/record_scans.hpp"

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin::scan;
  static constexpr uint32_t kCodes[] = {0x101, 0x102, 0x103, 0x202, 0x203, 0x204, 0x205, 0x402};
  std::span<const uint8_t> in(data, size);
  if (size < 8) return 0;
  uint64_t drive = quorlin::bytes::le64(in, 0) & ((uint64_t(1) << 44) - 1);
  std::vector<ScanRecord> records;
  std::vector<FoundPartition> volumes;
  std::vector<uint64_t> carved;
  for (size_t o = 8; o + 3 <= size;) {
    uint8_t sel = in[o];
    size_t len = quorlin::bytes::le16(in, o + 1);
    o += 3;
    len = std::min(len, size - o);
    std::vector<uint8_t> p(data + o, data + o + len);
    o += len;
    if (sel == 0xFF && p.size() >= 16) {
      FoundPartition v;
      v.start = quorlin::bytes::le64(p, 0) % (drive + 1);
      v.size = quorlin::bytes::le32(p, 8);
      v.recognized.kind = (p[12] & 1)   ? quorlin::fs::FsKind::Ntfs
                          : (p[12] & 2) ? quorlin::fs::FsKind::Refs
                                        : quorlin::fs::FsKind::Fat32;
      v.recognized.block_size = 512u << (p[13] % 8);
      volumes.push_back(std::move(v));
      continue;
    }
    if (sel == 0xFE) {
      for (size_t i = 0; i + 4 <= p.size(); i += 4) carved.push_back(uint64_t(quorlin::bytes::le32(p, i)) * 512);
      continue;
    }
    records.push_back({sel == 0xFD ? 0x802u : kCodes[sel % 8], std::move(p)});
  }
  std::sort(carved.begin(), carved.end());
  auto [found, superseded] = byfiles::find(records, volumes, drive, carved);
  for (size_t i : superseded)
    if (i >= volumes.size()) return 1;
  for (const auto& v : found)
    if (v.recognized.kind == quorlin::fs::FsKind::Refs && (v.size == 0 || v.start > drive || v.size > drive - v.start))
      return 1;
  return found.size() > records.size() * 16 + 64 ? 1 : 0;
}
