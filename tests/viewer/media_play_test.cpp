// Audio decoding and the waveform, audio extraction, video decoding (each
// frame compared with ffmpeg's own decoding), seeking, the audio output
// through SDL's dummy driver, and the player.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "quorlin-viewer/audio/player.hpp"
#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/media/decode.hpp"
#include "quorlin-viewer/media/waveform.hpp"
#include "quorlin-viewer/player.hpp"
#include "quorlin-viewer/video/audio_es.hpp"
#include "quorlin-viewer/video/dec.hpp"
#include "quorlin-viewer/video/engine.hpp"
#include "tests/support/fixture.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

using quorlin::tests::fixture;
using namespace std::chrono_literals;

std::string ext_of(const std::string& f) { return f.substr(f.rfind('.') + 1); }

double psnr(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
  double se = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % 4 == 3) continue;
    double d = double(a[i]) - double(b[i]);
    se += d * d;
    ++count;
  }
  double mse = se / double(count);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Every picture a source gives, in display order, with its time.
std::vector<video::Pic> decode_all(const std::string& f, size_t at_most) {
  auto src = video::open(fixture("media", f), ext_of(f));
  if (!src) return {};
  auto dec = video::decoder(*src);
  if (!dec) return {};
  std::vector<video::Pic> pics;
  while (pics.size() < at_most + 8) {
    auto p = src->demux->next();
    if (!p) break;
    dec->decode(std::move(*p), pics);
  }
  dec->flush(pics);
  // Pictures without a time follow the one before, as the engine times them.
  std::optional<double> clock;
  for (auto& p : pics) {
    if (!p.pts) p.pts = clock ? *clock + 1.0 / src->fps : 0.0;
    clock = p.pts;
  }
  return pics;
}

const char* const kVideos[] = {"h264.mp4",      "hevc.mp4",     "mpeg4.mov",     "vp8.mkv",     "vp9.webm",
                               "mpeg4-pcm.avi", "msmpeg4-ac3.avi", "mjpeg.avi", "h264-mp3.avi", "mpeg2.mpg",
                               "mpeg1-ac3.vob", "mpeg2-ac3.ts", "h264-aac.ts",   "hevc.m2ts",   "es.m2v",
                               "wmv2.wmv"};

// The first ten frames of each file match ffmpeg's decoding of them.
TEST(MediaVideo, FramesMatchFfmpeg) {
  constexpr size_t kFrame = 160 * 120 * 4;
  for (const char* f : kVideos) {
    SCOPED_TRACE(f);
    auto pics = decode_all(f, 10);
    if (!quorlin::tests::peer_answered(fixture("media", std::string(f) + ".rgba"))) continue;
    auto ref = viewer_tests::slurp(fixture("media", std::string(f) + ".rgba"));
    ASSERT_GE(ref.size(), kFrame * 10);
    ASSERT_GE(pics.size(), 10u);
    std::stable_sort(pics.begin(), pics.end(),
                     [](const video::Pic& a, const video::Pic& b) { return a.pts.value_or(0) < b.pts.value_or(0); });
    for (size_t i = 0; i < 10; ++i) {
      ASSERT_EQ(pics[i].width, 160u);
      ASSERT_EQ(pics[i].height, 120u);
      EXPECT_GT(psnr(pics[i].rgba, ref.data() + i * kFrame, kFrame), 30.0) << "frame " << i;
      // One frame after another (a file may start its count with a dropped frame).
      // (The H.264 AVI counts an empty chunk after its first frame.)
      if (std::string(f) != "h264-mp3.avi") {
        EXPECT_NEAR(pics[i].pts.value_or(-1) - pics[0].pts.value_or(0), double(i) * 0.04, 0.011) << i;
      }
    }
  }
}

TEST(MediaVideo, ColourConversion) {
  std::vector<uint8_t> y{16, 235}, u{128}, v{128};
  auto px = video::yuv_rgba(2, 1, y, 2, u, v, 1, 1, 1);
  EXPECT_EQ(px, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // Planes shorter than needed: black luma, neutral chroma.
  auto empty = video::yuv_rgba(1, 1, {}, 1, {}, {}, 1, 0, 0);
  EXPECT_EQ(empty, (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(MediaVideo, ParameterSetsAndHuffmanTables) {
  std::vector<uint8_t> avcc{1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68};
  EXPECT_EQ(video::avcc_params(avcc), (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}));
  avcc[7] = 9;  // a set that runs past the end
  EXPECT_FALSE(video::avcc_params(avcc));
  std::vector<uint8_t> hvcc(23, 0);
  EXPECT_EQ(video::hvcc_params(hvcc), std::vector<uint8_t>{});
  // A frame without tables gets the standard ones before its scan.
  std::vector<uint8_t> jpg{0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 0xFF, 0xDA, 0, 2};
  auto with = media::with_dht(jpg);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->size(), jpg.size() + 420);
  EXPECT_EQ((*with)[8], 0xFF);
  EXPECT_EQ((*with)[9], 0xC4);
  std::vector<uint8_t> has{0xFF, 0xD8, 0xFF, 0xC4, 0, 2, 0xFF, 0xDA};
  EXPECT_EQ(media::with_dht(has), has);
  EXPECT_FALSE(media::with_dht(std::vector<uint8_t>{0xFF, 0xD8, 0x00}));
}

// Frames reach the window thread; a seek drops what came before it and
// shows the frame of its time.
TEST(MediaVideo, SeekShowsTheFrameOfThatTime) {
  constexpr size_t kFrame = 160 * 120 * 4;
  for (const char* f : {"h264.mp4", "mpeg4-pcm.avi", "vp8.mkv", "wmv2.wmv"}) {
    SCOPED_TRACE(f);
    auto v = video::Video::start(fixture("media", f), ext_of(f));
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->duration(), 2.0, 0.15);
    v->seek(1.0);
    if (!quorlin::tests::peer_answered(fixture("media", std::string(f) + ".at1.rgba"))) continue;
    auto ref = viewer_tests::slurp(fixture("media", std::string(f) + ".at1.rgba"));
    ASSERT_EQ(ref.size(), kFrame);
    std::optional<video::Frame> got;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!got && std::chrono::steady_clock::now() < until) {
      auto fr = v->try_frame();
      if (!fr) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (fr->generation == v->generation()) got = std::move(fr);
    }
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->time, 1.0, 0.021);
    EXPECT_GT(psnr(got->rgba, ref.data(), kFrame), 35.0);
  }
}

// The end: every frame arrives before the finished flag is acted on.
TEST(MediaVideo, AllFramesThenFinished) {
  auto v = video::Video::start(fixture("media", "mpeg4-pcm.avi"), "avi");
  ASSERT_TRUE(v);
  size_t frames = 0;
  double last = -1;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    bool f = v->finished();
    auto fr = v->try_frame();
    if (fr) {
      ++frames;
      EXPECT_GT(fr->time, last);
      last = fr->time;
      continue;
    }
    if (f) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(frames, 50u);
  EXPECT_NEAR(last, 1.96, 1e-9);
}

TEST(MediaVideo, SendTimesAndDrops) {
  video::Channel<video::Frame> ch(16);
  video::PlayState st;
  std::vector<video::Pic> pics(3);
  ASSERT_TRUE(video::send(0.0, st, ch, pics));  // rate 0 counts as 1 frame per second
  EXPECT_EQ(ch.try_recv()->time, 0.0);
  EXPECT_EQ(ch.try_recv()->time, 1.0);
  EXPECT_EQ(ch.try_recv()->time, 2.0);
  // Seeking to 1.0 at 10 fps keeps 0.95 (target - half), drops 0.94.
  st = {};
  st.seeking = true;
  st.target = 1.0;
  pics.assign(2, {});
  pics[0].pts = 0.94;
  pics[1].pts = 0.95;
  ASSERT_TRUE(video::send(10.0, st, ch, pics));
  EXPECT_DOUBLE_EQ(ch.try_recv()->time, 0.95);
  EXPECT_FALSE(ch.try_recv());
  ch.close();
  pics.assign(1, {});
  EXPECT_FALSE(video::send(25.0, st, ch, pics));
}

TEST(MediaAudio, WaveformPeaksWhereTheTonesAre) {
  // 0.5 s at 0.25, 0.5 s of silence, 0.5 s at 0.9, at 8000 Hz: 12,000
  // frames, 12 points of 1024 frames (the last covers fewer).
  auto w = media::waveform(fixture("media", "tones.wav"), "wav", 1000);
  ASSERT_EQ(w.size(), 12u);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], 0.25, 0.01) << i;
  for (size_t i = 4; i < 7; ++i) EXPECT_LT(w[i], 0.001) << i;
  for (size_t i = 8; i < 12; ++i) EXPECT_NEAR(w[i], 0.9, 0.01) << i;
  EXPECT_EQ(media::reduce_peaks({0.1f, 0.5f, 0.2f, std::nanf(""), 0.3f}, 2), (std::vector<float>{0.5f, 0.3f}));
  EXPECT_EQ(media::reduce_peaks({std::nanf(""), std::nanf("")}, 1), (std::vector<float>{0.0f}));
}

// Every fixture's audio decodes: through the container library, or
// through the elementary stream of our own demultiplexers.
TEST(MediaAudio, EveryFixtureDecodes) {
  for (const char* f : {"sine.wav", "sine.mp3", "sine.flac", "sine.ogg", "sine.aac", "sine.ac3", "h264.mp4", "vp8.mkv",
                        "vp9.webm", "mpeg4-pcm.avi", "msmpeg4-ac3.avi", "mpeg2.mpg", "mpeg1-ac3.vob", "mpeg2-ac3.ts",
                        "h264-aac.ts", "wmv2.wmv", "flv.flv"}) {
    SCOPED_TRACE(f);
    auto c = audio::load(fixture("media", f), ext_of(f));
    ASSERT_TRUE(c);
    double secs = double(c->samples.size()) / c->channels / c->rate;
    EXPECT_NEAR(secs, 2.0, 0.15);
    auto w = media::waveform(fixture("media", f), ext_of(f), 1000);
    ASSERT_FALSE(w.empty());
    EXPECT_GT(*std::max_element(w.begin(), w.end()), 0.05);  // the tone is at 1/8
  }
}

TEST(MediaAudio, ElementaryStreams) {
  auto wav = video::audio_es(fixture("media", "mpeg4-pcm.avi"));
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->second, "wav");
  const auto& b = wav->first;
  ASSERT_GT(b.size(), 44u);
  uint32_t riff = b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24;
  EXPECT_EQ(riff, b.size() - 8);
  EXPECT_EQ(b.size() - 44, 2u * 44100 * 2) << "two seconds of 16-bit mono";
  auto vob = video::audio_es(fixture("media", "mpeg1-ac3.vob"));
  ASSERT_TRUE(vob);
  EXPECT_EQ(vob->second, "ac3");
  ASSERT_GE(vob->first.size(), 2u);
  EXPECT_EQ(vob->first[0], 0x0B);  // the substream header is gone
  EXPECT_EQ(vob->first[1], 0x77);
  EXPECT_EQ(video::audio_es(fixture("media", "h264-aac.ts"))->second, "aac");
  EXPECT_EQ(video::audio_es(fixture("media", "mpeg2.mpg"))->second, "mp3");
  EXPECT_EQ(video::audio_es(fixture("media", "sine.ac3"))->second, "ac3");
  EXPECT_FALSE(video::audio_es(fixture("media", "h264.mp4")));
}

TEST(MediaAudio, Ac3Framing) {
  auto raw = viewer_tests::slurp(fixture("media", "sine.ac3"));
  // Fed in odd pieces, the frames split across calls still all decode.
  size_t whole = 0, split = 0;
  for (size_t piece : {raw.size(), size_t{777}}) {
    media::DecodeContext ctx{[&](std::span<const float> s, unsigned, uint32_t rate) {
      EXPECT_EQ(rate, 48000u);
      (piece == raw.size() ? whole : split) += s.size();
      return true;
    }};
    auto a = media::Ac3::make();
    ASSERT_TRUE(a);
    for (size_t at = 0; at < raw.size(); at += piece) {
      a->feed(std::span(raw).subspan(at, std::min(piece, raw.size() - at)), ctx);
    }
  }
  EXPECT_GT(whole, 48000u * 2 * 19 / 10);
  EXPECT_EQ(whole, split);
}

TEST(MediaAudio, Convert) {
  std::vector<float> six{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(*media::convert(six, 6, 48000, 2, 48000), (std::vector<float>{3, 4}));
  EXPECT_EQ(*media::convert(std::vector<float>{0.5f}, 1, 48000, 3, 48000), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(*media::convert(std::vector<float>{1, 2}, 2, 48000, 6, 48000), (std::vector<float>{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(media::convert(std::vector<float>(7, 1.0f), 2, 44100, 2, 44100)->size(), 6u);
  // A second at 44.1 kHz becomes about a second at 48 kHz.
  std::vector<float> tone(44100);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(2 * M_PI * 440 * double(i) / 44100);
  auto up = media::convert(tone, 1, 44100, 1, 48000);
  ASSERT_TRUE(up);
  EXPECT_NEAR(double(up->size()), 48000, 64);
}

TEST(MediaAudio, RenderCallback) {
  std::vector<float> s{1, 2, 3, 4, 5, 6};
  audio::Shared sh;
  std::vector<float> out(4);
  sh.set_volume(0.5f);
  audio::render(s, sh, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 1, 1.5f, 2}));
  EXPECT_EQ(sh.position, 4u);
  audio::render(s, sh, out);  // runs out: silence, position at the end
  EXPECT_EQ(out, (std::vector<float>{2.5f, 3, 0, 0}));
  EXPECT_EQ(sh.position, 6u);
  sh.position = 0;
  sh.playing = false;
  audio::render(s, sh, out);
  EXPECT_EQ(out, (std::vector<float>(4, 0.0f)));
  EXPECT_EQ(sh.position, 0u);
}

// A seek stored while a callback runs is not overwritten by it.
TEST(MediaAudio, SeekWinsOverTheCallback) {
  std::vector<float> s(1 << 20, 0.25f);
  audio::Shared sh;
  std::atomic<bool> stop{false};
  std::thread cb([&] {
    std::vector<float> out(512);
    while (!stop) {
      audio::render(s, sh, out);
      if (sh.position >= s.size() - 1024) sh.position = 0;
    }
  });
  int lost = 0;
  for (int i = 0; i < 2000; ++i) {
    uint64_t target = 3 + uint64_t(i) * 7;
    sh.position = target;
    uint64_t seen = sh.position.load();
    // The callback may only have advanced from the sought position.
    if (seen < target) ++lost;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  stop = true;
  cb.join();
  EXPECT_EQ(lost, 0);
}

struct DummyAudio : ::testing::Test {
  void SetUp() override { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
};

// Through SDL's dummy output the play position moves at the sample rate.
TEST_F(DummyAudio, PositionAdvancesAtTheRate) {
  auto c = audio::load(fixture("media", "sine.wav"), "wav");
  ASSERT_TRUE(c);
  auto p = audio::Player::start(std::move(*c));
  ASSERT_TRUE(p) << p.error();
  auto& pl = **p;
  auto t0 = std::chrono::steady_clock::now();
  uint64_t p0 = pl.shared().position;
  std::this_thread::sleep_for(600ms);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double played = double(pl.shared().position - p0) / pl.channels() / pl.rate();
  EXPECT_NEAR(played, secs, 0.25);
  pl.shared().playing = false;
  std::this_thread::sleep_for(100ms);
  uint64_t held = pl.shared().position;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pl.shared().position, held);
}

// Seeking again and again while playing: frames of older seeks never show,
// and the player keeps running.
TEST_F(DummyAudio, SeekDuringPlaybackStress) {
  MediaPlayer p(fixture("media", "h264.mp4"), "mp4");
  ASSERT_EQ(p.state, MediaPlayer::State::Playing);
  ASSERT_TRUE(p.video);
  ASSERT_TRUE(p.audio) << p.error.value_or("");
  EXPECT_NEAR(p.duration, 2.0, 0.1);
  for (int i = 0; i < 200; ++i) {
    double t = (i * 37 % 19) / 10.0;
    p.seek(t);
    uint64_t g = p.video->generation();
    for (int k = 0; k < 3; ++k) {
      if (auto fr = p.video->try_frame()) {
        if (fr->generation == g) {
          EXPECT_GE(fr->time, t - 0.021);
        }
      }
    }
    EXPECT_GE(p.position(), t - 0.01);
  }
  p.play_pause();
  EXPECT_EQ(p.state, MediaPlayer::State::Paused);
  double at = p.position();
  std::this_thread::sleep_for(50ms);
  EXPECT_DOUBLE_EQ(p.position(), at);
  p.stop();
  EXPECT_EQ(p.position(), 0);
  EXPECT_FALSE(p.video);
}

// ffmpeg lists an audio file's cover picture as a video track marked as an
// attached picture (ffprobe shows it so): the file plays as audio, with
// its information lines and waveform, not as a one-frame video.
TEST_F(DummyAudio, CoverPicturesAreNoVideo) {
  for (const char* f : {"cover.mp3", "cover.m4a", "cover.flac"}) {
    SCOPED_TRACE(f);
    const std::string path = fixture("media_cover", f);
    std::string probe = quorlin::tests::slurp_file(path + ".probe.json");
    EXPECT_NE(probe.find("\"codec_type\": \"video\""), std::string::npos);
    EXPECT_NE(probe.find("\"attached_pic\": 1"), std::string::npos);
    EXPECT_FALSE(video::Video::start(path, ext_of(f)));
    MediaPlayer p(path, ext_of(f));
    EXPECT_FALSE(p.has_video);
    EXPECT_TRUE(p.audio);
    EXPECT_FALSE(p.error);
    EXPECT_NEAR(p.duration, 2.0, 0.1);
    // Two seconds at 44.1 kHz: 87 points of 1024 frames.
    EXPECT_NEAR(media::waveform(path, ext_of(f), 1000).size(), 87u, 2u);
  }
}

TEST_F(DummyAudio, PlayerStates) {
  MediaPlayer p(fixture("media", "sine.wav"), "wav");
  EXPECT_FALSE(p.has_video);
  ASSERT_TRUE(p.audio);
  p.volume = 37;
  p.store_factor();
  EXPECT_FLOAT_EQ(p.audio->shared().volume(), 0.37f);
  p.muted = true;
  p.store_factor();
  EXPECT_EQ(p.audio->shared().volume(), 0.0f);
  // Neither audio nor video: playing with no duration and the error.
  viewer_tests::Scratch s;
  MediaPlayer none(s.file("noise.mp3", std::string(5000, 'z')), "mp3");
  EXPECT_EQ(none.state, MediaPlayer::State::Playing);
  EXPECT_EQ(none.duration, 0);
  EXPECT_EQ(none.error, "Preview Error");
  EXPECT_EQ(clock_text(3725.9), "1:02:05");
  EXPECT_EQ(clock_text(-1), "0:00:00");
}

// Damaged files: whatever opens plays to its end; nothing hangs.
TEST(MediaDamaged, PlayOrFailQuietly) {
  for (const char* f : {"cut.mp4", "zeroed-moov.mp4", "zeroed-index.avi", "scribbled.ts", "cut.avi", "cut.mpg"}) {
    SCOPED_TRACE(f);
    auto pics = decode_all(f, 100);
    auto w = media::waveform(fixture("media", f), ext_of(f), 1000);
    EXPECT_LE(w.size(), 1000u);
  }
  // An AVI without its index cannot seek in place but plays again from the
  // start after a seek.
  auto v = video::Video::start(fixture("media", "zeroed-index.avi"), "avi");
  ASSERT_TRUE(v);
  v->seek(1.5);
  auto until = std::chrono::steady_clock::now() + 20s;
  std::optional<video::Frame> got;
  while (!got && std::chrono::steady_clock::now() < until) {
    if (auto fr = v->try_frame(); fr && fr->generation == v->generation()) got = std::move(fr);
  }
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->time, 1.5, 0.021);
}

}  // namespace
}  // namespace quorlin_viewer

namespace quorlin_viewer {
namespace {

// Loading a media file: its lines, a waveform that arrives, a player.
TEST_F(DummyAudio, LoadMakesAMediaPreview) {
  ui::Ctx ctx;
  Content c = load(ctx, fixture("media", "tones.wav"));
  auto* m = std::get_if<Media>(&c);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info[0].first, "Format");
  ASSERT_TRUE(m->player);
  EXPECT_EQ(m->player->state, MediaPlayer::State::Playing);
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard g(m->waveform->lock);
      if (m->waveform->points) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard g(m->waveform->lock);
  ASSERT_TRUE(m->waveform->points);
  EXPECT_EQ(m->waveform->points->size(), 12u);
  // Bytes nothing recognises: the single fallback line, and still a player.
  viewer_tests::Scratch s;
  Content u = load(ctx, s.file("clip.mp4", "some bytes"));
  auto* um = std::get_if<Media>(&u);
  ASSERT_TRUE(um);
  ASSERT_EQ(um->info.size(), 1u);
  EXPECT_EQ(um->info[0].second.rfind("MP4 (", 0), 0u);
  EXPECT_TRUE(um->player);
}

}  // namespace
}  // namespace quorlin_viewer

namespace quorlin_viewer {
namespace {

// At exit the waveform threads still decoding are stopped and joined, and
// none starts afterwards; the cells they fill stay alive while they run.
TEST(MediaAudio, WaveformThreadsEndAtExit) {
  std::vector<std::weak_ptr<media::WaveformCell>> cells;
  for (int i = 0; i < 4; ++i) {
    auto cell = std::make_shared<media::WaveformCell>();
    ASSERT_TRUE(media::start_waveform(fixture("media", "long.mp4"), "mp4", cell));
    cells.push_back(cell);  // the preview drops its share at once
  }
  auto t0 = std::chrono::steady_clock::now();
  media::end_waveform_threads();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  for (auto& c : cells) EXPECT_TRUE(c.expired()) << "a thread still holds its cell";
  EXPECT_FALSE(media::start_waveform(fixture("media", "tones.wav"), "wav", std::make_shared<media::WaveformCell>()));
}

}  // namespace
}  // namespace quorlin_viewer
