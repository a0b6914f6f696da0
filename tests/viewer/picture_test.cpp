// Picture decoding against pictures written by real tools, compared pixel
// by pixel with ImageMagick's own reading of them; the limits, damaged
// files, tiling, orientation and the picture view's geometry.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <span>

#include "quorlin-viewer/load.hpp"
#include "quorlin-viewer/picture.hpp"
#include "quorlin-viewer/tiles.hpp"
#include "tests/support/fixture.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

using viewer_tests::Scratch;
using viewer_tests::slurp;

std::string fx(const std::string& file) { return quorlin::tests::fixture("pictures", file); }

// The largest difference of any sample, colours compared only where the
// pixel is not fully transparent in both.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
    bool clear = a[i + 3] == 0 && b[i + 3] == 0;
    for (size_t c = clear ? 3 : 0; c < 4; ++c) worst = std::max(worst, std::abs(int{a[i + c]} - int{b[i + c]}));
  }
  return worst;
}

struct Sample {
  const char* file;
  int tolerance;  // rounding of 16-bit samples and colour conversions
};

const Sample SAMPLES[] = {
    {"png-rgb8.png", 0},         {"png-rgb16.png", 1},        {"png-palette.png", 0},
    {"png-alpha.png", 0},        {"png-alpha16.png", 1},      {"png-gray.png", 0},
    {"png-interlaced.png", 0},   {"jpeg-baseline.jpg", 1},    {"jpeg-progressive.jpg", 1},
    {"jpeg-cmyk.jpg", 2},        {"jpeg-exif6.jpg", 1},       {"gif-transparent.gif", 0},
    {"gif-interlaced.gif", 0},   {"gif-animated.gif", 0},     {"bmp-1.bmp", 0},
    {"bmp-4.bmp", 0},            {"bmp-8.bmp", 0},            {"bmp-rle8.bmp", 0},
    {"bmp-16.bmp", 1},           {"bmp-24.bmp", 0},           {"bmp-32.bmp", 0},
    {"tiff-strips.tif", 0},      {"tiff-tiles.tif", 0},       {"tiff-lzw.tif", 0},
    {"tiff-deflate.tif", 0},     {"tiff-16.tif", 1},          {"ico-bmp.ico", 0},
    {"ico-png.ico", 0},          {"webp-lossless.webp", 0},
};

// Each sample of a fixture decodes to ImageMagick's reading of it, also in
// the child process.
void expect_as_imagemagick_reads(const std::string& fixture, std::span<const Sample> samples) {
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.file);
    const std::string path = quorlin::tests::fixture(fixture, s.file);
    auto bytes = slurp(path);
    auto expect = slurp(path + ".rgba");
    uint32_t w = 0, h = 0;
    std::ifstream(path + ".wh") >> w >> h;
    auto pic = decode_picture(bytes);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, w);
    EXPECT_EQ(pic->height, h);
    ASSERT_EQ(pic->rgba.size(), expect.size());
    EXPECT_LE(max_difference(pic->rgba, expect), s.tolerance);
    // The child process hands back the very same pixels.
    auto isolated = decode_picture_isolated(bytes);
    ASSERT_TRUE(isolated);
    EXPECT_EQ(isolated->rgba, pic->rgba);
  }
}

TEST(ViewerPicture, DecodesWhatRealToolsWroteAsImageMagickReadsIt) {
  expect_as_imagemagick_reads("pictures", SAMPLES);
}

// ffmpeg writes 16-bit PNGs without a gAMA chunk: their samples are the
// colours, as for 8-bit files (read as linear light they came out up to
// 73 levels too bright on this fixture). An animated WebP shows its first
// frame (the still decoder refused it).
TEST(ViewerPicture, DecodesWhatMoreToolsWroteAsImageMagickReadsIt) {
  const Sample samples[] = {
      {"ffmpeg-rgb16.png", 1},        {"ffmpeg-gray16.png", 1},       {"ffmpeg-rgba16.png", 1},
      {"ffmpeg-graya16.png", 1},      {"ffmpeg-palette.png", 0},      {"optipng-interlaced.png", 0},
      {"optipng-trns.png", 0},        {"pngcrush.png", 0},      {"apng.png", 0},
      {"gifsicle-optimised.gif", 0},  {"gifsicle-interlaced.gif", 0}, {"cjpeg-arithmetic.jpg", 1},
      {"cjpeg-444.jpg", 1},           {"cjpeg-422.jpg", 1},           {"cjpeg-restart.jpg", 1},
      {"cjpeg-gray.jpg", 1},          {"webp-animated.webp", 0},
  };
  expect_as_imagemagick_reads("pictures_tools", samples);
}

TEST(ViewerPicture, TheContentDecidesTheFormat) {
  Scratch s;
  auto bytes = slurp(fx("png-rgb8.png"));
  ui::Ctx ctx;
  for (const char* name : {"photo.jpg", "scan.TIFF", "icon.ico", "photo.png"}) {
    Content c = load(ctx, s.file(name, std::string(bytes.begin(), bytes.end())));
    auto* img = std::get_if<Image>(&c);
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->width, 96u);
    EXPECT_EQ(img->height, 64u);
    EXPECT_EQ(img->tiles.size(), 1u);
  }
  // Text in a picture's name is no picture.
  Content c = load(ctx, s.file("notes.png", "just some text"));
  ASSERT_TRUE(std::holds_alternative<Message>(c));
  EXPECT_EQ(std::get<Message>(c).text, "The file is corrupt or its format is unsupported.");
}

TEST(ViewerPicture, LimitsHoldBeforeAnyPixelBuffer) {
  // 20,000 pixels wide: over the side limit. The bomb's sides are allowed
  // but its 1 GiB of pixels is over the memory limit.
  for (const char* file : {"wide.png", "bomb.png"}) {
    EXPECT_FALSE(decode_picture(slurp(fx(file)))) << file;
    // Loaded in a process of its own, whose decoding children are then all
    // it has waited for: none of them grew anywhere near the limit.
    std::string path = fx(file);
    pid_t pid = ::fork();
    if (pid == 0) {
      // A forked child's resident size starts with the pages it shares.
      uint64_t pages = 0, resident = 0;
      std::ifstream("/proc/self/statm") >> pages >> resident;
      long base_kib = static_cast<long>(resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024);
      ui::Ctx ctx;
      Content c = load(ctx, path);
      auto* m = std::get_if<Message>(&c);
      struct rusage ru{};
      ::getrusage(RUSAGE_CHILDREN, &ru);
      bool ok = m && m->text == "The file is corrupt or its format is unsupported." && ru.ru_maxrss - base_kib < 256 * 1024;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << file;
  }
  EXPECT_TRUE(fits(16384, 8192));
  EXPECT_FALSE(fits(16384, 8193));
  EXPECT_FALSE(fits(16385, 1));
  EXPECT_FALSE(fits(0, 10));
}

// Cut-off and scribbled copies of every sample: never a crash, and a cut
// at half the file is always reported as damage, except where the first
// frame of an animation lies whole in that half (it is all that is shown).
TEST(ViewerPicture, DamagedFilesGiveNothing) {
  for (const Sample& s : SAMPLES) {
    SCOPED_TRACE(s.file);
    auto bytes = slurp(fx(s.file));
    for (size_t keep : {size_t{0}, size_t{1}, size_t{8}, size_t{40}, bytes.size() / 2, bytes.size() * 3 / 4}) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(std::min(keep, bytes.size())));
      auto pic = decode_picture(cut);
      bool first_frame_whole = std::string_view(s.file) == "gif-animated.gif" && keep == bytes.size() / 2;
      if (keep <= bytes.size() / 2) {
        EXPECT_EQ(bool(pic), first_frame_whole) << "kept " << keep;
      }
    }
    uint32_t seed = 1;
    for (int round = 0; round < 40; ++round) {
      auto bad = bytes;
      for (int i = 0; i < 8; ++i) {
        seed = seed * 1103515245 + 12345;
        bad[16 + seed % (bad.size() - 16)] ^= static_cast<uint8_t>(seed >> 16);
      }
      auto pic = decode_picture(bad);
      if (pic) {
        EXPECT_TRUE(fits(pic->width, pic->height));
      }
    }
  }
}

TEST(ViewerPicture, TruncatedFilesSayTheyAreCorrupt) {
  Scratch s;
  ui::Ctx ctx;
  for (const char* file : {"jpeg-baseline.jpg", "png-rgb8.png", "tiff-lzw.tif", "gif-interlaced.gif"}) {
    auto bytes = slurp(fx(file));
    Content c = load(ctx, s.file(std::string("cut-") + file, std::string(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2))));
    ASSERT_TRUE(std::holds_alternative<Message>(c)) << file;
    EXPECT_EQ(std::get<Message>(c).text, "The file is corrupt or its format is unsupported.") << file;
  }
}

TEST(ViewerTiles, AFiveThousandByThreeThousandPictureMakesSixTiles) {
  ui::Ctx ctx;
  Content c = load(ctx, fx("large.png"));
  auto* img = std::get_if<Image>(&c);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 5000u);
  EXPECT_EQ(img->height, 3000u);
  struct R {
    float x0, y0, x1, y1;
  };
  const R expect[] = {{0, 0, 2048, 2048},    {2048, 0, 4096, 2048},    {4096, 0, 5000, 2048},
                      {0, 2048, 2048, 3000}, {2048, 2048, 4096, 3000}, {4096, 2048, 5000, 3000}};
  ASSERT_EQ(img->tiles.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const Tile& t = img->tiles[i];
    EXPECT_EQ((std::array{t.min_x, t.min_y, t.max_x, t.max_y}), (std::array{expect[i].x0, expect[i].y0, expect[i].x1, expect[i].y1})) << i;
  }
  EXPECT_TRUE(tiles(ctx, "preview", Picture{}).tiles.empty());
}

// A 3 × 2 picture whose pixels are numbered 0 to 5 by rows.
Picture numbered() {
  Picture p{3, 2, std::vector<uint8_t>(24, 0)};
  for (int i = 0; i < 6; ++i) p.rgba[i * 4] = static_cast<uint8_t>(i);
  return p;
}

TEST(ViewerPicture, OrientationValuesOneToEight) {
  struct Case {
    int orientation;
    uint32_t w, h;
    std::vector<int> rows;  // the numbers as they come out, by rows
  };
  const Case cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {9, 3, 2, {0, 1, 2, 3, 4, 5}},
      {0, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Picture p = orient(numbered(), c.orientation);
    EXPECT_EQ(p.width, c.w) << c.orientation;
    EXPECT_EQ(p.height, c.h) << c.orientation;
    std::vector<int> got;
    for (size_t i = 0; i < p.rgba.size(); i += 4) got.push_back(p.rgba[i]);
    EXPECT_EQ(got, c.rows) << c.orientation;
  }
}

TEST(ViewerTiles, CornersTurnAboutTheCentre) {
  // A 400 × 200 picture in one tile, centre (500, 500), scale 1.
  Tile t{0, 0, 400, 200, {}};
  auto c0 = tile_corners({500, 500}, 1.0f, t, 400, 200, 0);
  EXPECT_EQ(c0[0].x, 300);
  EXPECT_EQ(c0[0].y, 400);
  EXPECT_EQ(c0[2].x, 700);
  EXPECT_EQ(c0[2].y, 600);
  // A quarter turn clockwise: the top edge (corners 0 and 1) is on the right.
  auto c1 = tile_corners({500, 500}, 1.0f, t, 400, 200, 1);
  EXPECT_EQ(c1[0].x, 600);
  EXPECT_EQ(c1[0].y, 300);
  EXPECT_EQ(c1[1].x, 600);
  EXPECT_EQ(c1[1].y, 700);
  auto c2 = tile_corners({500, 500}, 0.5f, t, 400, 200, 2);
  EXPECT_EQ(c2[0].x, 600);
  EXPECT_EQ(c2[0].y, 550);
  auto c3 = tile_corners({500, 500}, 1.0f, t, 400, 200, 7);  // taken modulo 4
  EXPECT_EQ(c3[0].x, 400);
  EXPECT_EQ(c3[0].y, 700);
}

TEST(ViewerTiles, FitModes) {
  // A 100 × 50 picture in a large card: not enlarged to fit the page, but
  // to the width less 16; free zoom keeps the stored zoom.
  EXPECT_EQ(effective_zoom(0, 3.0f, 800, 600, 100, 50), 1.0f);
  EXPECT_EQ(effective_zoom(1, 3.0f, 800, 600, 100, 50), 7.84f);
  EXPECT_EQ(effective_zoom(2, 3.0f, 800, 600, 100, 50), 3.0f);
  // A large one is made smaller by the tighter side.
  EXPECT_EQ(effective_zoom(0, 1.0f, 800, 600, 1600, 600), 0.5f);
  // A turned 400 × 200 picture is fitted as 200 × 400.
  EXPECT_EQ(effective_zoom(0, 1.0f, 100, 100, 200, 400), 0.25f);
  // An empty card side (a NaN) leaves the other.
  EXPECT_EQ(effective_zoom(0, 1.0f, 0, 10, 0, 20), 0.5f);
}

}  // namespace
}  // namespace quorlin_viewer
