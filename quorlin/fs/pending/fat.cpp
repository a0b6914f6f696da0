// The FAT12/16/32 reader has not been built yet: its recogniser answers that no
// volume is its own, and its opener refuses, so that recognition moves on to
// the next family. Removed when the reader lands.
#include "quorlin/fs/fat.hpp"

namespace quorlin::fs::fat {

std::optional<Recognized> recognize(const io::BlockIo&) { return std::nullopt; }

Result<std::unique_ptr<FileSystem>> open(io::Device) {
  return fail(ErrorKind::Unsupported, "FAT12/16/32 volumes are not supported yet");
}

}  // namespace quorlin::fs::fat
