// The exFAT reader has not been built yet: its recogniser answers that no
// volume is its own, and its opener refuses, so that recognition moves on to
// the next family. Removed when the reader lands.
#include "quorlin/fs/exfat.hpp"

namespace quorlin::fs::exfat {

std::optional<Recognized> recognize(const io::BlockIo&) { return std::nullopt; }

Result<std::unique_ptr<FileSystem>> open(io::Device) {
  return fail(ErrorKind::Unsupported, "exFAT volumes are not supported yet");
}

}  // namespace quorlin::fs::exfat
