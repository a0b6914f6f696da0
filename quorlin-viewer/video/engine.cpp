// The video thread and its handle.
#include "quorlin-viewer/video/engine.hpp"

#include <cmath>

namespace quorlin_viewer::video {

bool send(double fps, PlayState& st, Channel<Frame>& out, std::vector<Pic>& pics) {
  std::vector<Pic> all;
  all.swap(pics);
  double r = std::isnan(fps) || fps < 1.0 ? 1.0 : fps;
  double step = 1.0 / r, half = 0.5 / r;
  for (Pic& p : all) {
    double t = p.pts ? *p.pts : st.clock ? *st.clock + step : 0.0;
    st.clock = t;
    if (st.seeking && st.target > t + half) continue;
    if (!out.send(Frame{std::move(p.rgba), p.width, p.height, t, st.generation})) return false;
  }
  return true;
}

void run(Source src, std::string path, std::string ext, Video::Shared sh) {
  std::unique_ptr<Dec> dec = decoder(src);
  if (!dec) return;
  PlayState st;
  st.generation = sh.generation->load();
  std::vector<Pic> pics;
  for (;;) {
    std::optional<double> target = sh.seeks->try_recv();
    if (!target) {
      if (auto pkt = src.demux->next()) {
        dec->decode(std::move(*pkt), pics);
        if (!send(src.fps, st, *sh.frames, pics)) return;
        continue;
      }
      dec->flush(pics);
      if (!send(src.fps, st, *sh.frames, pics)) return;
      if (sh.generation->load() == st.generation) sh.finished->store(true);
      target = sh.seeks->recv();
      if (!target) return;
    }
    while (auto more = sh.seeks->try_recv()) target = more;
    st.generation = sh.generation->load();
    if (!src.demux->seek(*target)) {
      auto again = open(path, ext);
      if (!again) return;
      src = std::move(*again);
    }
    auto fresh = decoder(src);
    if (!fresh) return;
    dec = std::move(fresh);
    pics.clear();
    st.clock.reset();
    st.seeking = true;
    st.target = *target;
  }
}

std::unique_ptr<Video> Video::start(const std::string& path, const std::string& ext) {
  auto src = open(path, ext);
  if (!src) return nullptr;
  if (!decoder(*src)) return nullptr;
  std::unique_ptr<Video> v(new Video);
  v->frames_ = std::make_shared<Channel<Frame>>(3);
  v->seeks_ = std::make_shared<Channel<double>>();
  v->generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  v->finished_ = std::make_shared<std::atomic<bool>>(false);
  v->duration_ = src->duration;
  Shared sh{v->frames_, v->seeks_, v->generation_, v->finished_};
  try {
    v->thread_ = std::thread(run, std::move(*src), path, ext, sh);
  } catch (const std::system_error&) {
    return nullptr;
  }
  return v;
}

Video::~Video() {
  frames_->close();
  seeks_->close();
  if (thread_.joinable()) thread_.join();
}

void Video::seek(double seconds) {
  generation_->fetch_add(1);
  finished_->store(false);
  seeks_->send(seconds);
  while (frames_->try_recv()) {
  }
}

}  // namespace quorlin_viewer::video
