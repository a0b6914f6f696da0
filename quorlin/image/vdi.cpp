// VirtualBox disk images, dynamic and fixed: a header, a map of 32-bit block
// entries and the data blocks.
#include "quorlin/image/internal.hpp"

namespace quorlin::image::vdi {

namespace {

// Map entries from this value up, 0xFFFFFFFE and 0xFFFFFFFF, have no data block and read as zeros.
constexpr uint32_t kZeroBlock = 0xFFFFFFFE;

class VdiIo final : public io::BlockIo {
 public:
  std::vector<uint32_t> map;
  io::Device file;
  uint64_t disk_size = 0, block = 0, data_offset = 0;

  uint64_t size() const override { return disk_size; }
  uint32_t sector_size() const override { return 512; }
  std::string name() const override { return file->name(); }

  Result<void> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    if (out_of_range(offset, buf.size(), disk_size)) return fail(past_end());
    return for_each_piece(offset, buf, block, [&](uint64_t b, uint64_t in, uint64_t, std::span<uint8_t> out) {
      // A block past the end of the map is also zeros, so a disk size larger than the map covers
      // doesn't index outside it.
      if (b < map.size() && map[b] < kZeroBlock) {
        // With 1 MiB blocks, data_offset 2 MiB and entry 3, byte 512 of the block is at 5 MiB +
        // 512. Saturating arithmetic pins an overflow at the maximum instead of wrapping to a low,
        // valid-looking offset.
        return file->read_at(arith::sat_add(arith::sat_add(data_offset, arith::sat_mul<uint64_t>(map[b], block)), in), out);
      }
      std::fill(out.begin(), out.end(), 0);
      return Result<void>{};
    });
  }
};

Error bad(const char* m) { return Error{ErrorKind::InvalidData, m}; }

}  // namespace

Result<io::Device> from_io(io::Device file) {
  std::vector<uint8_t> h(392);
  if (auto r = file->read_at(0, h); !r) return fail(r.error());
  const uint32_t type = bytes::le32(h, 76);
  if (bytes::le32(h, 64) != 0xBEDA107F || (type != 1 && type != 2)) return fail(bad("not a VDI dynamic/fixed image"));
  const uint32_t block = bytes::le32(h, 376);
  // A power of two of at least 512 also rules out a zero block size, by which reads are split.
  if (block < 512 || !arith::is_pow2(block)) return fail(bad("bad VDI header"));
  const uint64_t map_off = bytes::le32(h, 340);
  const uint64_t count = bytes::le32(h, 384);
  // The difference saturates to zero when the map starts past the end, so any nonzero count then
  // fails. The check comes before the map is allocated, and 4 * count can't overflow because count
  // is a 32-bit value held in 64 bits.
  const uint64_t room = arith::sat_sub(file->size(), map_off);
  if (room < 4 * count) return fail(bad("bad VDI header"));
  auto raw = file->read_vec(map_off, 4 * count);
  if (!raw) return fail(raw.error());
  auto io = std::make_shared<VdiIo>();
  io->map.resize(count);
  for (uint64_t i = 0; i < count; ++i) io->map[i] = bytes::le32(*raw, 4 * i);
  io->file = std::move(file);
  io->disk_size = bytes::le64(h, 368);
  io->block = block;
  io->data_offset = bytes::le32(h, 344);
  return io::Device(std::move(io));
}

Result<io::Device> open(const std::string& path) {
  auto f = io::FileIo::open(path);
  if (!f) return fail(f.error());
  return from_io(std::move(*f));
}

}  // namespace quorlin::image::vdi
