#include "platform/sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorlin::platform {

namespace {

// The first line of a small sysfs attribute, white space trimmed; empty when
// it cannot be read.
std::string attribute(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_whole_disk(const std::string& dir, const std::string& name) {
  if (starts_with(name, "ram")) return false;
  // /sys/block holds whole disks only, but a partition entry is told by its
  // "partition" attribute should one ever appear there.
  if (exists(dir + "/partition")) return false;
  const std::string size = attribute(dir + "/size");
  if (size.empty() || size == "0") return false;
  if (starts_with(name, "loop") && attribute(dir + "/loop/backing_file").empty()) return false;
  return true;
}

std::string first_of(const std::string& base, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (auto v = attribute(base + "/" + n); !v.empty()) return v;
  return {};
}

}  // namespace

std::vector<std::string> whole_disks(const std::string& sys_block) {
  std::vector<std::string> out;
  DIR* d = ::opendir(sys_block.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (is_whole_disk(sys_block + "/" + name, name)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

DiskIdentity disk_identity(std::string_view name, const std::string& sys_block) {
  const std::string base = sys_block + "/" + std::string(name);
  DiskIdentity id;
  id.vendor = attribute(base + "/device/vendor");
  if (starts_with(id.vendor, "0x")) id.vendor.clear();
  id.model = attribute(base + "/device/model");
  id.serial = first_of(base, {"device/serial", "serial"});
  id.firmware = first_of(base, {"device/rev", "device/firmware_rev"});
  id.removable = attribute(base + "/removable") == "1";
  return id;
}

std::string disk_node(std::string_view name) { return "/dev/" + std::string(name); }

std::string resolve_node(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

Result<int> open_disk(const std::string& node) {
  // O_NONBLOCK lets an empty optical drive open (and then size as 0)
  // instead of waiting for a medium.
  int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error());
  return fd;
}

void close_disk(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace quorlin::platform
