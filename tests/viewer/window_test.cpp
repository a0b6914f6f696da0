// The real window on a virtual X server: it opens files, moves between
// them with the toolbar, sends Mark to standard output without a host, and
// draws the card in the colour of the chosen look.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "quorlin-viewer/theme.hpp"
#include "tests/support/fixture.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/viewer/support.hpp"

namespace {

using namespace std::chrono_literals;
using viewer_tests::quote;
using viewer_tests::run;
using quorlin::tests::Child;
using viewer_tests::Scratch;

bool have(const char* tool) { return run(std::string("command -v ") + tool).status == 0; }

class Display {
 public:
  explicit Display(const Scratch&) {}
  const std::string& name() const { return xvfb_.display(); }
  std::string env() const { return "DISPLAY=" + name() + " "; }

 private:
  quorlin::tests::Xvfb xvfb_;
};

// The colour of one screen pixel as "r,g,b".
std::string pixel(const Display& d, int x, int y) {
  auto r = run(d.env() + "import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
               " -depth 8 txt:- | tail -1 | sed -E 's/^[^(]*\\(([0-9]+),([0-9]+),([0-9]+).*/\\1,\\2,\\3/'");
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string title(const Display& d) {
  auto r = run(d.env() + "xdotool search --name 'Quorlin Viewer' getwindowname");
  std::string s = r.out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Waits until `ok` holds, up to `limit`.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return ok();
}

// Clicks at a point of the viewer's window (its top-left corner is the origin).
// The pointer first leaves, so that --sync (which waits until the pointer
// has moved) also ends when the click is where the last one was.
void click(const Display& d, int x, int y) {
  run(d.env() + "xdotool mousemove 0 0");
  run(d.env() + "xdotool search --name 'Quorlin Viewer' mousemove --sync --window %1 " + std::to_string(x) + " " +
      std::to_string(y) + " click 1");
}

std::string shots_dir() {
  std::string dir = quorlin::tests::bin_dir() + "/../viewer-screens";
  std::filesystem::create_directories(dir);
  return dir;
}

// Once two screenshots in a row agree (the window has drawn what it was
// asked to), keeps the screen as NAME.png.
void shot(const Display& d, const std::string& name) {
  std::string last;
  eventually(
      [&] {
        std::string now = run(d.env() + "import -window root rgb:- | md5sum").out;
        bool same = !now.empty() && now == last;
        last = now;
        return same;
      },
      10s);
  run(d.env() + "import -window root " + quote(shots_dir() + "/" + name + ".png"));
}

struct Look {
  const char* theme;
  const char* card;  // the card's fill: the look's window background
  bool host;         // a host listens on the socket given with -srv
};

void PrintTo(const Look& look, std::ostream* os) { *os << look.theme; }

class ViewerWindow : public ::testing::TestWithParam<Look> {};

TEST_P(ViewerWindow, OpensMovesAndMarks) {
  for (const auto& [tool, pkg] : {std::pair{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}}) {
    ASSERT_TRUE(have(tool)) << tool << " is missing: install the package " << pkg << " (./run deps)";
  }
  Scratch s;
  std::string line = "2026-12-19 03:00:00 INFO read 4096 bytes at sector 123456 - ok\n";
  std::string log;
  while (log.size() < 40u << 20) log += line;
  log.resize(40u << 20);
  std::string big = s.file("big.log", log);
  std::string bin = s.sparse("disk.img", viewer_tests::binary_bytes(4096), 1ull << 30);
  std::string missing = (s.dir() / "missing.txt").string();
  std::string out = (s.dir() / "stdout").string();
  std::string sock = (s.dir() / "host.sock").string();
  std::optional<viewer_tests::Listener> host;
  std::future<std::string> received;
  if (GetParam().host) {
    host.emplace(sock);
    received = host->read_one();
  }

  Display d(s);
  ASSERT_FALSE(d.name().empty()) << "Xvfb did not start";
  Child viewer("env -u XDG_RUNTIME_DIR " + d.env() + "ASAN_OPTIONS=detect_leaks=0 " +
               quote(viewer_tests::viewer_binary()) + " -theme " + GetParam().theme + " --select -srv " + quote(sock) + " " + quote(big) +
               " " + quote(bin) + " " + quote(missing) + " >" + quote(out));

  // The window sits centred on the 1024 × 768 screen: its origin is (62, 59).
  // Inside the card's left margin the screen shows the card's fill.
  const int card_x = 62 + 14, card_y = 59 + 400;
  ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - big.log"; })) << title(d);
  EXPECT_TRUE(eventually([&] { return pixel(d, card_x, card_y) == GetParam().card; })) << pixel(d, card_x, card_y);
  shot(d, std::string("text-") + GetParam().theme);

  // Next (the second toolbar button), twice; then Previous wraps to the last file.
  click(d, 153, 46);
  EXPECT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - disk.img"; })) << title(d);
  shot(d, std::string("hex-") + GetParam().theme);
  click(d, 153, 46);
  EXPECT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - missing.txt"; })) << title(d);
  shot(d, std::string("message-") + GetParam().theme);
  click(d, 153, 46);
  EXPECT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - big.log"; })) << title(d);
  click(d, 55, 46);
  EXPECT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - missing.txt"; })) << title(d);

  // Mark (the third button): to the listening host, or with no host on
  // standard output.
  click(d, 250, 46);
  if (GetParam().host) {
    ASSERT_EQ(received.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(received.get(), "MARK " + missing + "\n");
  }
  std::string expect_out = GetParam().host ? "" : "MARK " + missing + "\n";
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return got == expect_out;
  }));
  viewer.stop();
}

// Whether a screen pixel is near the colour "r,g,b".
bool near(const std::string& got, int r, int g, int b, int tolerance = 24) {
  int gr = -1, gg = -1, gb = -1;
  if (std::sscanf(got.c_str(), "%d,%d,%d", &gr, &gg, &gb) != 3) return false;
  return std::abs(gr - r) <= tolerance && std::abs(gg - g) <= tolerance && std::abs(gb - b) <= tolerance;
}

// A photo fitted to the page, turned, fitted to the width and zoomed; then
// a PDF page and the next one. The toolbar (no navigation, no host
// actions) starts with the zoom group; for a PDF with the page group.
TEST_P(ViewerWindow, ShowsPicturesAndPdfPages) {
  for (const auto& [tool, pkg] : {std::pair{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"},
                                  {"convert", "imagemagick"}}) {
    ASSERT_TRUE(have(tool)) << tool << " is missing: install the package " << pkg << " (./run deps)";
  }
  Scratch s;
  // 1600 × 1000 with a red top-left corner of 400 × 250.
  std::string photo = (s.dir() / "photo.jpg").string();
  ASSERT_EQ(run("convert -seed 3 -size 1600x1000 plasma:fractal -fill red -draw 'rectangle 0,0 399,249' " +
                quote(photo)).status, 0);
  Display d(s);
  ASSERT_FALSE(d.name().empty()) << "Xvfb did not start";
  const std::string look = GetParam().theme;
  auto start = [&](const std::string& file) {
    return std::make_unique<Child>("env -u XDG_RUNTIME_DIR " + d.env() + "ASAN_OPTIONS=detect_leaks=0 " +
                                   quote(viewer_tests::viewer_binary()) + " -theme " + look + " -nonavigation " +
                                   quote(file) + " >/dev/null");
  };
  auto viewer = start(photo);
  ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - photo.jpg"; })) << title(d);
  // Fitted to the page: the red corner at the top left, the rest not red.
  EXPECT_TRUE(eventually([&] { return near(pixel(d, 150, 200), 255, 0, 0); })) << pixel(d, 150, 200);
  EXPECT_FALSE(near(pixel(d, 800, 600), 255, 0, 0));
  shot(d, "photo-fit-page-" + look);
  // A quarter turn clockwise: the corner goes to the top right.
  click(d, 266, 46);
  EXPECT_TRUE(eventually([&] { return near(pixel(d, 640, 200), 255, 0, 0); })) << pixel(d, 640, 200);
  EXPECT_FALSE(near(pixel(d, 150, 200), 255, 0, 0));
  shot(d, "photo-turned-" + look);
  // Fitted to the width, still turned: the corner fills the top right.
  click(d, 162, 46);
  EXPECT_TRUE(eventually([&] { return near(pixel(d, 850, 400), 255, 0, 0); })) << pixel(d, 850, 400);
  shot(d, "photo-fit-width-" + look);
  // Actual size, then zoomed in twice.
  click(d, 206, 46);
  click(d, 30, 46);
  click(d, 30, 46);
  shot(d, "photo-zoomed-" + look);
  viewer->stop();

  std::string letter = quorlin::tests::fixture("pdfs", "letter.pdf");
  viewer = start(letter);
  ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - letter.pdf"; })) << title(d);
  // The page's top band: its colour differs from page to page.
  EXPECT_TRUE(eventually([&] { return near(pixel(d, 512, 175), 51, 51, 204); })) << pixel(d, 512, 175);
  EXPECT_TRUE(near(pixel(d, 512, 500), 255, 255, 255)) << pixel(d, 512, 500);
  shot(d, "pdf-page1-" + look);
  run(d.env() + "xdotool search --name 'Quorlin Viewer' windowfocus --sync %1 key Next");
  EXPECT_TRUE(eventually([&] { return near(pixel(d, 512, 175), 102, 51, 153); })) << pixel(d, 512, 175);
  shot(d, "pdf-page2-" + look);
  viewer->stop();
}

// Every fixture picture, camera-raw file and PDF in one window, moved
// through with Next: each shows something other than the card's fill at
// the card's centre (the dark look, where a white PDF page stands out),
// and each is kept as a screenshot.
TEST(ViewerWindowFixtures, EveryPictureRawFileAndPdfShows) {
  for (const auto& [tool, pkg] : {std::pair{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}}) {
    ASSERT_TRUE(have(tool)) << tool << " is missing: install the package " << pkg << " (./run deps)";
  }
  std::vector<std::string> files;
  for (const char* set : {"pictures", "camera_raw", "pdfs"}) {
    for (const auto& e : std::filesystem::directory_iterator(quorlin::tests::fixture_dir(set))) {
      std::string ext = e.path().extension().string();
      bool shown = ext == ".png" || ext == ".jpg" || ext == ".gif" || ext == ".bmp" || ext == ".tif" ||
                   ext == ".ico" || ext == ".dng" || ext == ".pdf";  // .webp is no picture extension
      std::string name = e.path().filename().string();
      // The limit cases and the documents that may not open show a message.
      if (shown && name != "wide.png" && name != "bomb.png" && name != "locked.pdf" && name != "no-pages.pdf") {
        files.push_back(e.path().string());
      }
    }
  }
  std::sort(files.begin(), files.end());
  Scratch s;
  Display d(s);
  ASSERT_FALSE(d.name().empty()) << "Xvfb did not start";
  std::string cmd = "env -u XDG_RUNTIME_DIR " + d.env() + "ASAN_OPTIONS=detect_leaks=0 " +
                    quote(viewer_tests::viewer_binary()) + " -theme dark";
  for (const auto& f : files) cmd += " " + quote(f);
  Child viewer(cmd + " >/dev/null");
  const int centre_x = 512, centre_y = 410;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = std::filesystem::path(files[i]).filename().string();
    if (i > 0) click(d, 153, 46);
    ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - " + name; }, 30s)) << title(d);
    // Not the card's fill, on a screen that shows the window (its menu
    // bar is not black) rather than one caught between two frames.
    EXPECT_TRUE(eventually([&] {
      std::string p = pixel(d, centre_x, centre_y);
      return p != "40,43,48" && !p.empty() && pixel(d, 400, 72) != "0,0,0";
    }, 10s)) << name;
    shot(d, "fixture-" + name);
  }
}

// Every fixture document in one window, in the dark look: each shows as a
// white page (its top right corner, beside a heading or above a slide, is
// white, where a message would leave the card's fill) and is kept as a
// screenshot.
TEST(ViewerWindowFixtures, EveryOfficeDocumentShowsAsAPage) {
  for (const auto& [tool, pkg] : {std::pair{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}}) {
    ASSERT_TRUE(have(tool)) << tool << " is missing: install the package " << pkg << " (./run deps)";
  }
  std::vector<std::string> files;
  for (const char* f : {"report.docx", "report-lo.docx", "report.odt", "report.doc", "report.rtf", "disks.xlsx",
                        "disks.ods", "disks.xls", "slides.pptx", "slides.odp", "slides.ppt"}) {
    files.push_back(quorlin::tests::fixture("office", f));
  }
  Scratch s;
  Display d(s);
  ASSERT_FALSE(d.name().empty()) << "Xvfb did not start";
  std::string cmd = "env -u XDG_RUNTIME_DIR " + d.env() + "ASAN_OPTIONS=detect_leaks=0 " +
                    quote(viewer_tests::viewer_binary()) + " -theme dark";
  for (const auto& f : files) cmd += " " + quote(f);
  Child viewer(cmd + " >/dev/null");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = std::filesystem::path(files[i]).filename().string();
    if (i > 0) click(d, 153, 46);
    ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - " + name; }, 30s)) << title(d);
    EXPECT_TRUE(eventually([&] { return pixel(d, 900, 165) == "255,255,255" && pixel(d, 400, 72) != "0,0,0"; }, 10s))
        << name << " " << pixel(d, 900, 165);
    std::this_thread::sleep_for(300ms);
    shot(d, "office-" + name);
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, ViewerWindow,
                         ::testing::Values(Look{"dark", "40,43,48", false}, Look{"light", "255,255,255", true}),
                         [](const auto& info) { return std::string(info.param.theme); });

}  // namespace

namespace {

// A video plays in the real window with its controls, then an audio file
// shows its information and its waveform.
TEST(ViewerWindowMedia, PlaysVideoAndDrawsTheWaveform) {
  for (const auto& [tool, pkg] : {std::pair{"Xvfb", "xvfb"}, {"xdotool", "xdotool"}, {"import", "imagemagick"}}) {
    ASSERT_TRUE(have(tool)) << tool << " is missing: install the package " << pkg << " (./run deps)";
  }
  Scratch s;
  std::string video = quorlin::tests::fixture("media", "long.mp4");
  std::string tones = quorlin::tests::fixture("media", "tones.wav");
  Display d(s);
  ASSERT_FALSE(d.name().empty()) << "Xvfb did not start";
  Child viewer("env " + d.env() + "SDL_AUDIODRIVER=dummy ASAN_OPTIONS=detect_leaks=0 " + quote(viewer_tests::viewer_binary()) +
               " -theme light " + quote(video) + " " + quote(tones));
  ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - long.mp4"; })) << title(d);
  // The picture area fills the card's width; testsrc's colour bars show
  // in it once frames arrive (the area is black before).
  const int px = 62 + 450, py = 59 + 200;
  EXPECT_TRUE(eventually([&] { return !near(pixel(d, px, py), 0, 0, 0, 8); }, 30s)) << pixel(d, px, py);
  shot(d, "media-video");
  click(d, 153, 46);  // Next
  ASSERT_TRUE(eventually([&] { return title(d) == "Quorlin Viewer - tones.wav"; })) << title(d);
  // The loud second tone's peaks reach well above the waveform's middle in
  // the accent colour; its far left (the first, quiet tone) stays lower.
  quorlin_viewer::theme::Palette look = quorlin_viewer::theme::palette(false);
  const int wx = 62 + 700, wy = 59 + 290;
  EXPECT_TRUE(eventually([&] { return near(pixel(d, wx, wy), look.accent.r, look.accent.g, look.accent.b, 40); }, 30s))
      << pixel(d, wx, wy);
  shot(d, "media-audio");
  viewer.stop();
}

}  // namespace
