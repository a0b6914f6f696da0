#include "quorlin/filetypes.hpp"

namespace quorlin::filetypes {

const std::span<const FileType> FILE_TYPES{};

}  // namespace quorlin::filetypes
