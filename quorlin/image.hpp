// Disk images: deciding which image format a path holds and opening it as a
// read-only block device.
//
// Every reader is a BlockIo over the FileIo of its own files; partitions,
// file-system readers and the scan never see anything but that BlockIo.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin/error.hpp"
#include "quorlin/io.hpp"

namespace quorlin::image {

enum class ImageKind : uint8_t {
  Raw = 0,
  Vhd = 1,
  Vhdx = 2,
  Vmdk = 3,
  Vdi = 4,
  Compressed = 5,
  Ewf = 6,
  Aff = 7,
  Quorlin = 8,
  Dmg = 9,
  SparseBundle = 10,
};

// "Byte to byte image file", "Virtual Hard Disk (VHD)", ...
std::string_view kind_name(ImageKind kind);

struct Opened {
  ImageKind kind = ImageKind::Raw;
  io::Device device;
};

// The image the path holds, opened read-only with its format's reader; a
// file no format claims is served byte for byte. An image that matches a
// format but fails to open returns that reader's error (no fallback).
Result<Opened> open(const std::string& path);

// Decodes an XZ stream or a .lzma stream (13-byte header) to at most
// `expected` bytes under a memory limit of the output size plus 64 MiB.
// Fewer bytes than expected are no error; decoder faults are.
Result<std::vector<uint8_t>> lzma_take(std::span<const uint8_t> data, uint64_t expected);

}  // namespace quorlin::image
