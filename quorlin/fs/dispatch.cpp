#include "quorlin/fs/dispatch.hpp"

#include "quorlin/fs/apfs.hpp"
#include "quorlin/fs/btrfs.hpp"
#include "quorlin/fs/exfat.hpp"
#include "quorlin/fs/ext.hpp"
#include "quorlin/fs/fat.hpp"
#include "quorlin/fs/hfs.hpp"
#include "quorlin/fs/iso9660.hpp"
#include "quorlin/fs/ntfs.hpp"
#include "quorlin/fs/refs.hpp"
#include "quorlin/fs/ufs.hpp"
#include "quorlin/fs/xfs.hpp"

namespace quorlin::fs {

namespace {

// One row a family: its recogniser and its opener. A family whose reader is
// not built is absent.
struct Reader {
  const char* family;
  std::optional<Recognized> (*recognize)(const io::BlockIo&);
  Result<std::unique_ptr<FileSystem>> (*open)(io::Device);
};

// The order matters: a volume that two families would accept belongs to the
// first (an NTFS boot sector also looks like a FAT one to a lax check).
// The full order is NTFS, exFAT, FAT, ReFS, ext, Btrfs, APFS, HFS, XFS,
// UFS, ISO 9660; a new family takes its place in it.
constexpr Reader kReaders[] = {
    {"NTFS", ntfs::recognize, ntfs::open},
    {"exFAT", exfat::recognize, exfat::open},
    {"FAT", fat::recognize, fat::open},
    {"ReFS", refs::recognize, refs::open},
    {"ext", ext::recognize, ext::open},
    {"Btrfs", btrfs::recognize, btrfs::open},
    {"APFS", apfs::recognize, apfs::open},
    {"HFS", hfs::recognize, hfs::open},
    {"XFS", xfs::recognize, xfs::open},
    {"UFS", ufs::recognize, ufs::open},
    {"ISO 9660", iso9660::recognize, iso9660::open},
};

}  // namespace

std::optional<Recognized> recognize(const io::BlockIo& device) {
  for (const Reader& r : kReaders)
    if (auto found = r.recognize(device)) return found;
  return std::nullopt;
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  for (const Reader& r : kReaders)
    if (r.recognize(*device)) return r.open(std::move(device));
  return fail(ErrorKind::Unsupported, kNoFileSystem);
}

}  // namespace quorlin::fs
