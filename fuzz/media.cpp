// Fuzz harness: a media file as the viewer takes it: its information
// lines (our own header readers, then the container library), the video
// demultiplexer chosen for it with its decoder, and the audio elementary
// stream, over a scratch copy of the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorlin-viewer/media/info.hpp"
#include "quorlin-viewer/video/audio_es.hpp"
#include "quorlin-viewer/video/dec.hpp"

namespace {

const std::string& scratch() {
  static const std::string path = "/tmp/quorlin-fuzz-media-" + std::to_string(::getpid());
  return path;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  using namespace quorlin_viewer;
  const std::string& path = scratch();
  int w = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (w < 0) return 0;
  bool ok = ::write(w, data, size) == static_cast<ssize_t>(size);
  ::close(w);
  if (!ok) return 0;
  std::span<const uint8_t> bytes(data, size);
  auto tail = bytes.size() > (1u << 20) ? bytes.last(1u << 20) : bytes;
  auto lines = media::info(::open(path.c_str(), O_RDONLY | O_CLOEXEC), bytes, tail, size, "bin");
  if (lines && (lines->empty() || (*lines)[0].first != "Format")) return 1;
  if (auto src = video::open(path, "bin")) {
    auto dec = video::decoder(*src);
    std::vector<video::Pic> pics;
    for (int i = 0; dec && i < 2000; ++i) {
      auto p = src->demux->next();
      if (!p) break;
      dec->decode(std::move(*p), pics);
      if (pics.size() > 16) pics.clear();
    }
    if (dec) dec->flush(pics);
    src->demux->seek(0.5);
    for (const auto& p : pics) {
      if (p.rgba.size() != p.width * p.height * 4) return 1;
    }
  }
  video::audio_es(path);
  ::unlink(path.c_str());
  return 0;
}
