// The Sleuth Kit as an independent reader to compare with: its listings
// (`fls` in both the body-file `-m` and the path `-p` forms), file contents
// (`icat`) and volume report (`fsstat`), run on an image path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::tests {

// A shell word that stands for `s` exactly.
std::string sh_quote(const std::string& s);

namespace tsk {

// One line of `fls -r -m /`: path (without the leading "/", the
// " (deleted)" mark and a link's " -> target"), metadata address as
// printed, mode text ("r/rrw-r--r--": the name's type, then the metadata's
// type and permissions), size and the four times (seconds, 0 when unset).
struct BodyRow {
  std::string path;
  std::string inode;
  std::string mode;
  uint64_t size = 0;
  int64_t atime = 0, mtime = 0, ctime = 0, crtime = 0;
  bool deleted = false;
  bool realloc = false;  // deleted, its metadata since taken by another file
  bool dir = false;      // the name or the metadata says folder
  bool link = false;
  // The metadata's type is unknown (a deleted name whose inode says nothing).
  bool untyped() const { return mode.size() < 3 || mode[2] == '-'; }
};

// One line of `fls -r -p`: the type pair ("r/r"), the address as printed
// ("45-128-1"), its metadata number and attribute type, and the path.
struct PathRow {
  std::string type;
  std::string addr;
  uint64_t inode = 0;
  uint32_t attr_type = 0;
  std::string path;
  bool deleted = false;
  bool dir() const { return type.ends_with("d"); }
};

// `fls -r -m / -z UTC` with extra flags (an offset, a file-system type...).
std::vector<BodyRow> fls_m(const std::string& image, const std::string& flags = "");
// `fls -r -p` with extra flags.
std::vector<PathRow> fls_p(const std::string& image, const std::string& flags = "");
// `icat` of an address ("12", "45-128-1"); nothing when it fails.
std::optional<std::string> icat(const std::string& image, const std::string& addr, const std::string& flags = "");
// `fsstat` output; empty when it fails.
std::string fsstat(const std::string& image, const std::string& flags = "");

}  // namespace tsk
}  // namespace quorlin::tests
