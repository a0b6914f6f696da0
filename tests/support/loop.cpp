#include "tests/support/loop.hpp"

#include "tests/support/fixture.hpp"

namespace quorlin::tests {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

LoopDevice::LoopDevice(const std::string& image, const std::string& options) {
  int st = 0;
  std::string out = run_command("losetup --find --show " + options + " " + quoted(image) + " 2>&1", &st);
  // The node is the line that names it; losetup may warn before it.
  size_t at = out.rfind("/dev/");
  if (st == 0 && at != std::string::npos && (at == 0 || out[at - 1] == '\n')) {
    node_ = out.substr(at, out.find('\n', at) - at);
  } else {
    error_ = out;
  }
}

LoopDevice::~LoopDevice() {
  unmount();
  if (!node_.empty()) run_command("losetup -d " + node_);
}

std::string LoopDevice::name() const { return node_.size() > 5 ? node_.substr(5) : node_; }

bool LoopDevice::mount(const std::string& point, const std::string& options) {
  int st = 0;
  std::string out = run_command("mount -o " + options + " " + node_ + " " + quoted(point) + " 2>&1", &st);
  if (st != 0) {
    error_ = out;
    return false;
  }
  mounts_.push_back(point);
  return true;
}

void LoopDevice::unmount() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) run_command("umount " + quoted(*it));
  mounts_.clear();
}

}  // namespace quorlin::tests
