// The media branch of loading: information lines, the waveform thread
// and the player, which starts playing at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/media/info.hpp"
#include "quorlin-viewer/media/preview.hpp"
#include "quorlin-viewer/media/waveform.hpp"
#include "quorlin-viewer/player.hpp"

namespace quorlin_viewer::media {

std::optional<Media> preview(const std::string& path, const std::string& ext, std::span<const uint8_t> head,
                             int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  struct stat st{};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto tail = read_tail(path, 1 << 20);
  std::vector<uint8_t> none;
  Media m;
  auto lines = info(fd, head, tail ? *tail : none, size, ext);
  if (lines) {
    m.info = std::move(*lines);
  } else {
    std::string up;
    for (char c : ext) up += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    m.info = {{"Format", up + " (no demultiplexer for this container; container information only)"}};
  }
  m.waveform = std::make_shared<WaveformCell>();
  start_waveform(path, ext, m.waveform);
  m.player = std::make_shared<MediaPlayer>(path, ext);
  return m;
}

}  // namespace quorlin_viewer::media
