// The ISO 9660 reader's face (Joliet names, Rock Ridge NM and SL entries,
// the El Torito boot-record check): recognition and opening. Directory
// records and descriptors are in quorlin/fs/iso9660/format.hpp.
#pragma once

#include <memory>
#include <optional>

#include "quorlin/fs/filesystem.hpp"

namespace quorlin::fs::iso9660 {

// probe() in the shape every family's recogniser has.
std::optional<Recognized> recognize(const io::BlockIo& device);

// Opens the volume ("not an ISO 9660 volume" when probe finds none).
Result<std::unique_ptr<FileSystem>> open(io::Device device);

}  // namespace quorlin::fs::iso9660
