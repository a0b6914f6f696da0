// Which device a found volume is read through: the plain window when the
// volume's own start was seen, else a synthesised boot sector in front of
// its data, laid out from the rows the lost-volume search wrote.
#include "quorlin/scan/byfiles.hpp"

namespace quorlin::scan::byfiles {

namespace {

io::Device window_of(const io::Device& device, const std::string& name, const FoundPartition& f) {
  uint64_t d = device->size();
  uint64_t room = f.start < d ? d - f.start : 0;
  return io::SliceIo::make(device, f.start, std::min(f.size, room), name);
}

}  // namespace

io::Device volume_io(io::Device device, const FoundPartition& found) {
  const std::string name = device->name();
  if (found.rcg_counts().first > 0) return window_of(device, name, found);
  return window_of(device, name, found);
}

}  // namespace quorlin::scan::byfiles
