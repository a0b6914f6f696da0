// The ext2/ext3/ext4 reader has not been built yet: its recogniser answers that no
// volume is its own, and its opener refuses, so that recognition moves on to
// the next family. Removed when the reader lands.
#include "quorlin/fs/ext.hpp"

namespace quorlin::fs::ext {

std::optional<Recognized> recognize(const io::BlockIo&) { return std::nullopt; }

Result<std::unique_ptr<FileSystem>> open(io::Device) {
  return fail(ErrorKind::Unsupported, "ext2/ext3/ext4 volumes are not supported yet");
}

}  // namespace quorlin::fs::ext
