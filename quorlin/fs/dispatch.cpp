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

using Recognizer = std::optional<Recognized> (*)(const io::BlockIo&);

// The order matters: a volume that two families would accept belongs to the
// first (an NTFS boot sector also looks like a FAT one to a lax check).
constexpr Recognizer kOrder[] = {
    ntfs::recognize, exfat::recognize, fat::recognize, refs::recognize, ext::recognize,     btrfs::recognize,
    apfs::recognize, hfs::recognize,   xfs::recognize, ufs::recognize,  iso9660::recognize,
};

}  // namespace

std::optional<Recognized> recognize(const io::BlockIo& device) {
  for (Recognizer r : kOrder)
    if (auto found = r(device)) return found;
  return std::nullopt;
}

Result<std::unique_ptr<FileSystem>> open(io::Device device) {
  auto found = recognize(*device);
  if (!found) return fail(ErrorKind::Unsupported, kNoFileSystem);
  switch (found->kind) {
    case FsKind::Fat12:
    case FsKind::Fat16:
    case FsKind::Fat32: return fat::open(std::move(device));
    case FsKind::ExFat: return exfat::open(std::move(device));
    case FsKind::Ntfs: return ntfs::open(std::move(device));
    case FsKind::Refs: return refs::open(std::move(device));
    case FsKind::Ext2:
    case FsKind::Ext3:
    case FsKind::Ext4: return ext::open(std::move(device));
    case FsKind::Hfs:
    case FsKind::HfsPlus: return hfs::open(std::move(device));
    case FsKind::Apfs: return apfs::open(std::move(device));
    case FsKind::Ufs1:
    case FsKind::Ufs2: return ufs::open(std::move(device));
    case FsKind::Xfs: return xfs::open(std::move(device));
    case FsKind::Btrfs: return btrfs::open(std::move(device));
    case FsKind::Iso9660: return iso9660::open(std::move(device));
    case FsKind::Unknown: break;
  }
  return fail(ErrorKind::Unsupported, "unknown file system");
}

}  // namespace quorlin::fs
