// What the file-system harnesses do with an opened volume: list the root,
// list its first folders and read its first files, and read the first
// entries the lost-file search finds.
#pragma once

#include <cstdint>
#include <vector>

#include "quorlin/fs/filesystem.hpp"

namespace fuzz {

struct RootWalk {
  int files = 8;                      // files read at most
  int folders = -1;                   // folders listed at most (-1: every one)
  std::vector<uint64_t> offsets{0};   // where each file is read
  bool streams = false;               // each named stream of a file read
  bool xattrs = true;                 // the extended attributes of each entry
};

// The root's entries in listing order, as `walk` says, until the counts are
// reached (when every folder is listed: once the files are read); false when the
// root cannot be listed.
inline bool walk_root(quorlin::fs::FileSystem& v, const RootWalk& walk) {
  auto list = v.list(v.root());
  if (!list) return false;
  std::vector<uint8_t> buf(65536);
  int files = 0, folders = 0;
  for (const auto& e : *list) {
    const bool files_done = files == walk.files;
    const bool folders_done = walk.folders >= 0 && folders == walk.folders;
    if (files_done && (walk.folders < 0 || folders_done)) break;
    if (walk.xattrs) (void)v.xattrs(e);
    if (e.is_dir) {
      if (!folders_done) {
        ++folders;
        (void)v.list(e.id);
      }
      continue;
    }
    if (files_done) continue;
    ++files;
    for (uint64_t at : walk.offsets) (void)v.read(e, at, buf);
    if (walk.streams)
      for (const auto& s : e.streams) (void)v.read_stream(e, s.first, 0, buf);
  }
  return true;
}

// The lost-file search, stopped after `budget` progress steps, and a read
// of each of the first eight entries it finds.
inline void read_lost(quorlin::fs::FileSystem& v, int budget = 4096) {
  std::vector<uint8_t> buf(65536);
  auto lost = v.orphans([&](uint64_t, uint64_t) { return --budget > 0; });
  for (size_t k = 0; k < lost.size() && k < 8; ++k) (void)v.read(lost[k], 0, buf);
}

}  // namespace fuzz
