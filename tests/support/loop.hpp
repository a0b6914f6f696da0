// A loop device over an image file, and the mounts made of it, for the life
// of one object: a test that ends early (a failed assertion) still detaches
// and unmounts what it made.
#pragma once

#include <string>
#include <vector>

namespace quorlin::tests {

class LoopDevice {
 public:
  // Attaches `image` with extra losetup options ("--read-only",
  // "--sector-size 4096"); node() is empty and error() says why when
  // losetup refused.
  explicit LoopDevice(const std::string& image, const std::string& options = "");
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& node() const { return node_; }    // "/dev/loop3"
  std::string name() const;                            // "loop3"
  const std::string& error() const { return error_; }

  // Mounts the device at `point` with mount options `options`; false, with
  // error() set, when the kernel refused.
  bool mount(const std::string& point, const std::string& options = "ro");
  // Undoes every mount made here, newest first.
  void unmount();

 private:
  std::string node_;
  std::string error_;
  std::vector<std::string> mounts_;
};

}  // namespace quorlin::tests
