// The MP4, QuickTime and FLV parsers and the Matroska and SWF checks on
// files written by ffmpeg, fed as the carving pass feeds them; and the box,
// tag and element rules on hand-made structures.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <string>

#include "quorlin/carve/filetypes.hpp"
#include "quorlin/carve/ftparse/video.hpp"
#include "tests/carve/drive.hpp"
#include "tests/carve/feed.hpp"

namespace quorlin::scan::ftscan {
namespace {

using filetypes::code;
using namespace testing;

TEST(Mp4Parser, ToolMadeFilesEndAfterTheirLastBox) {
  const Case cases[] = {
      {"carve_media", "moov-end.mp4", "MP4"},
      {"carve_media", "moov-start.mp4", "MP4"},
      {"carve_media", "movie.mov", "MP4"},
      {"carve_media", "mobile.3gp", "3GP"},
  };
  // Nothing after the last box says the file ended; the next start or the
  // zeros that follow do, so the parser ends where its boxes end.
  for (const auto& c : cases) {
    auto file = fixture_file(c.fixture, c.file);
    for (const auto& l : LAYOUTS) {
      auto r = feed(video::new_mp4, code("MP4"), then(file, std::vector<uint8_t>(70000, 0)), l.chunk, l.first);
      SCOPED_TRACE(std::string(c.file) + " chunk " + std::to_string(l.chunk));
      EXPECT_TRUE(r.answer == PARSE_DONE || r.answer == PARSE_STOP) << int(r.answer);
      EXPECT_EQ(r.size, file.size());
      EXPECT_EQ(r.st.type_code, code(c.code));
    }
  }
  Match m;
  m.type_code = code("MP4");
  auto file = fixture_file("carve_media", "moov-start.mp4");
  EXPECT_TRUE(video::check_mp4(file, file.size(), m, true));
  EXPECT_FALSE(video::check_mp4(file, 511, m, true));
}

TEST(Mp4Parser, QuickTimeMetadata) {
  auto r = feed(video::new_mp4, code("MP4"), then(fixture_file("carve_media", "movie.mov"), std::vector<uint8_t>(600, 0)));
  EXPECT_EQ(r.st.ext.latitude >> 28, 1u);
  EXPECT_NEAR(double(r.st.ext.latitude & 0x0FFFFFFF), 48.8583 * 360000, 2);
}

TEST(Mp4Parser, MetadataReaders) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  auto g = video::gps_xyz(bytes("+37.3349-122.0090/"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first, (1u << 28) | uint32_t(37.3349 * 360000 + 0.5));
  EXPECT_EQ(g->second, (3u << 28) | uint32_t(122.0090 * 360000 + 0.5));
  EXPECT_FALSE(video::gps_xyz(bytes("37.3349-122.0090/")));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(video::date_w3(bytes("2019-05-04T10:20:30+0200")), 1556958030u);  // 08:20:30 UTC
  EXPECT_EQ(video::date_w3(bytes("2019-05-04T10:20:30Z")), 1556965230u);
  EXPECT_FALSE(video::date_w3(bytes("2019-05-04 10:20:30")));
  // A keys box with the make as its second entry.
  std::vector<uint8_t> keys = {0, 0, 0, 0, 0, 0, 0, 2};
  for (std::string k : {"com.example.other", "com.apple.quicktime.make"}) {
    uint32_t size = uint32_t(k.size() + 8);
    for (int i = 3; i >= 0; --i) keys.push_back(uint8_t(size >> (8 * i)));
    for (char c : std::string("mdta") + k) keys.push_back(uint8_t(c));
  }
  EXPECT_EQ(video::keys_mask(keys), 2u << 8);
}

TEST(FlvParser, ToolMadeFileAndTagRules) {
  auto file = fixture_file("carve_media", "video.flv");
  for (const auto& l : LAYOUTS) {
    auto r = feed(video::new_flv, code("FLV"), then(file, std::vector<uint8_t>(1000, 0)), l.chunk, l.first);
    EXPECT_EQ(r.answer, PARSE_DONE);
    EXPECT_EQ(r.size, file.size());
  }
  // Followed by other data, it ends after the size of its last tag, the
  // file's last field, just the same.
  for (const auto& l : LAYOUTS) {
    auto r = feed(video::new_flv, code("FLV"), then(file, fixture_file("carve_files", "random.bin")), l.chunk, l.first);
    EXPECT_EQ(r.answer, PARSE_DONE);
    EXPECT_EQ(r.size, file.size());
  }
  Match m;
  m.type_code = code("FLV");
  EXPECT_TRUE(video::check_flv(file, file.size(), m, true));
  auto bad = file;
  bad[4] = 0x08;  // a flag bit that does not exist
  EXPECT_FALSE(video::check_flv(bad, bad.size(), m, true));
}

TEST(MatroskaCheck, DeclaresTheSegmentsEnd) {
  auto mkv = fixture_file("carve_media", "video.mkv");
  Match m;
  EXPECT_TRUE(video::check_mkv(mkv, mkv.size(), m, true));
  EXPECT_EQ(m.declared_size, mkv.size());
  auto webm = fixture_file("carve_media", "video.webm");
  Match w;
  EXPECT_FALSE(video::check_mkv(webm, webm.size(), w, true));
  EXPECT_FALSE(video::check_mkv(mkv, 511, m, true));
}

TEST(SwfCheck, UncompressedAndCompressedHeads) {
  auto swf = fixture_file("carve_media", "video.swf");
  Match m;
  EXPECT_TRUE(video::check_swf(swf, swf.size(), m, true));
  EXPECT_EQ(m.declared_size, swf.size());
  // The zlib form of the same movie.
  std::vector<uint8_t> body(swf.begin() + 8, swf.end());
  std::vector<uint8_t> packed(compressBound(body.size()));
  uLongf len = packed.size();
  ASSERT_EQ(compress2(packed.data(), &len, body.data(), body.size(), 9), Z_OK);
  std::vector<uint8_t> cws(swf.begin(), swf.begin() + 8);
  cws[0] = 'C';
  cws.insert(cws.end(), packed.begin(), packed.begin() + static_cast<ptrdiff_t>(len));
  cws.resize(std::max<size_t>(cws.size(), 600), 0);
  Match c;
  EXPECT_TRUE(video::check_swf(cws, cws.size(), c, true));
  // The LZMA form: random payload passes, zeros do not.
  std::vector<uint8_t> zws = {'Z', 'W', 'S', 13, 0, 1, 0, 0};
  auto noise = fixture_file("carve_files", "random.bin");
  zws.insert(zws.end(), noise.begin(), noise.begin() + 600);
  EXPECT_TRUE(video::check_swf(zws, zws.size(), c, true));
  std::fill(zws.begin() + 8, zws.end(), 0);
  EXPECT_FALSE(video::check_swf(zws, zws.size(), c, true));
}

}  // namespace
}  // namespace quorlin::scan::ftscan

namespace quorlin::scan::ftscan {
namespace {

using filetypes::code;
using namespace testing;

TEST(MpegStreams, ToolMadeProgramStream) {
  auto ps = fixture_file("carve_media", "program.mpg");
  for (const auto& l : LAYOUTS) {
    auto r = feed(mpeg::new_mpeg_ps, code("_MPH"), then(ps, fixture_file("carve_files", "random.bin")), l.chunk, l.first);
    EXPECT_TRUE(r.answer == PARSE_DONE || r.answer == PARSE_BAD) << int(r.answer);
    EXPECT_EQ(r.size, ps.size());
  }
  Match m;
  m.type_code = code("_MPH");
  EXPECT_TRUE(mpeg::check_mpeg_ps(ps, ps.size(), m, true));
}

// A transport stream in its 192-byte packet form as ffmpeg writes it at a
// constant rate (the form of camera .mts files): a packet begins a sector
// every 1,536 bytes, and each such packet once opened a stream of its own
// (thousands of overlapping carves, the first cut short). Before zeros,
// before random data and right before a second stream, each stream is one
// carve, whole.
TEST(MpegStreams, ToolMadeTransportStreamIsOneFileWhole) {
  const auto mts = made("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi "
                        "-i sine=f=440:sample_rate=44100 -t 4 -c:v mpeg2video -c:a mp2 -f mpegts -mpegts_m2ts_mode 1 "
                        "-muxrate 2000000 v.mts </dev/null",
                        "v.mts", "ffmpeg");
  ASSERT_GT(mts.size(), 400000u);
  ASSERT_EQ(mts.size() % 192, 0u);
  std::vector<uint8_t> noise(65536);
  uint32_t x = 5;
  for (auto& b : noise) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  const struct {
    const char* after;
    std::vector<uint8_t> bytes;
  } layouts[] = {{"zeros", std::vector<uint8_t>(65536)}, {"random data", noise}, {"the same stream", mts}};
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.after);
    std::vector<uint8_t> drive(1 << 20, 0);
    drive.insert(drive.end(), mts.begin(), mts.end());
    const size_t second = drive.size();
    drive.insert(drive.end(), l.bytes.begin(), l.bytes.end());
    drive.resize(drive.size() + (1 << 20), 0);
    for (uint64_t chunk : {uint64_t{65536}, uint64_t{1} << 20}) {
      const auto hits = carve(drive, chunk);
      size_t streams = 0;
      for (const auto& h : hits) {
        if (h.type_code != code("MTS")) continue;
        ++streams;
        EXPECT_TRUE(h.start == (1u << 20) || (l.bytes == mts && h.start == second)) << h.start << " chunk " << chunk;
        EXPECT_EQ(h.size, mts.size()) << h.start << " chunk " << chunk;
      }
      EXPECT_EQ(streams, l.bytes == mts ? 2u : 1u) << chunk;
    }
  }
}

TEST(MpegStreams, PacketRules) {
  // 10 good transport packets and then a broken one: not a stream.
  std::vector<uint8_t> ts;
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t t = 1000 + 1000 * i;
    for (int k = 3; k >= 0; --k) ts.push_back(uint8_t(t >> (8 * k)));
    ts.push_back(0x47);
    ts.insert(ts.end(), 187, 0xFF);
  }
  std::vector<uint8_t> ten(ts.begin(), ts.begin() + 10 * 192);
  auto junk = std::vector<uint8_t>(400, 0x11);
  EXPECT_EQ(feed(mpeg::new_m2ts, code("MTS"), then(ten, junk)).answer, PARSE_BAD);
  auto r = feed(mpeg::new_m2ts, code("MTS"), then(ts, junk));
  EXPECT_EQ(r.answer, PARSE_STOP);
  EXPECT_EQ(r.size, ts.size());
  // An MPEG-2 pack with 3 stuffing bytes, a padding packet, then other data.
  std::vector<uint8_t> ps = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0, 0, 3, 0xFB, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> pad = {0, 0, 1, 0xBE, 0, 10};
  pad.insert(pad.end(), 10, 0xFF);
  ps.insert(ps.end(), pad.begin(), pad.end());
  r = feed(mpeg::new_mpeg_ps, code("_MPH"), then(ps, junk));
  EXPECT_EQ(r.answer, PARSE_DONE);
  EXPECT_EQ(r.size, ps.size());
  // A PES packet of length 0 is bad.
  std::vector<uint8_t> zero = {0, 0, 1, 0xE0, 0, 0, 0x80, 0};
  EXPECT_EQ(feed(mpeg::new_mpeg_ps, code("_MPH"), then(zero, junk)).answer, PARSE_BAD);
}

}  // namespace
}  // namespace quorlin::scan::ftscan
