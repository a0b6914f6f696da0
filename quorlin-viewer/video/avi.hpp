// The AVI chunk reader, shared by video playback and audio extraction.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin-viewer/video/source.hpp"

namespace quorlin_viewer::video {

// The "movi" code's offset and the offset where its list ends.
struct MoviList {
  uint64_t start = 0, end = 0;
};
std::optional<MoviList> movi_list(std::span<const uint8_t> head);

// The first stream header of `type` before the movi list: its offset and
// the number of stream headers before it.
std::optional<std::pair<size_t, unsigned>> avi_stream(std::span<const uint8_t> head, size_t movi,
                                                     std::string_view type);

class Avi : public Demux {
 public:
  Avi(Reader reader, MoviList movi, double spf, unsigned stream, std::array<std::string_view, 2> suffixes);
  std::optional<Pkt> next() override;
  bool seek(double seconds) override;

 private:
  bool ours(const uint8_t* code) const;
  void load_index();
  Reader reader_;
  MoviList movi_;
  uint64_t next_;
  uint64_t frames_ = 0;
  double spf_;
  std::array<char, 2> digits_{};
  std::array<std::string_view, 2> suffixes_;
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> index_;
};

}  // namespace quorlin_viewer::video
