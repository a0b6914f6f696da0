// The command line: parsing, usage text, messages and exit statuses.
#include <gtest/gtest.h>

#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/opts.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

const std::string USAGE =
    "Usage:\n"
    "  quorlin-viewer [options] <file> [<file>...]\n"
    "\n"
    "-lang                      Language.\n"
    "-theme                     Theme.\n"
    "-log                       Write a log file.\n"
    "-nonavigation              Hide the Previous/Next navigation.\n"
    "-srv <name>                Connect to the Quorlin server socket.\n"
    "--select                   Offer Mark/Recover actions.\n";

TEST(ViewerCli, UsageTextIsExact) { EXPECT_EQ(usage(), USAGE); }

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string out, err;
};

TEST(ViewerCli, CommandLinesThatEndBeforeTheWindow) {
  const std::string none = "Both server and file are not specified.\n" + USAGE;
  const std::vector<ExitCase> cases = {
      {{}, 1, "", none},
      {{"-lang", "de"}, 1, "", none},
      {{"-srv", "/run/host.sock"}, 1, "", none},
      {{"-h"}, 0, USAGE, ""},
      {{"-help", "a"}, 0, USAGE, ""},
      {{"a", "--help", "-bogus"}, 0, USAGE, ""},
      {{"-bogus", "-h"}, 1, "", "Unknown option: -bogus\n" + USAGE},
      {{"-x"}, 1, "", "Unknown option: -x\n" + USAGE},
      {{"-langs", "de", "f"}, 1, "", "Unknown option: -langs\n" + USAGE},
      {{"--select2", "f"}, 1, "", "Unknown option: --select2\n" + USAGE},
      {{"-Lang", "de", "f"}, 1, "", "Unknown option: -Lang\n" + USAGE},
      {{"f", "-lang"}, 1, "", "Missing argument for -lang\n" + USAGE},
      {{"f", "-theme"}, 1, "", "Missing argument for -theme\n" + USAGE},
      {{"f", "-srv"}, 1, "", "Missing argument for -srv\n" + USAGE},
      {{"-log"}, 1, "", none},
  };
  for (const ExitCase& c : cases) {
    auto r = parse_args(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << ::testing::PrintToString(c.args);
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(e.err, c.err) << ::testing::PrintToString(c.args);
  }
}

Opts parsed(std::vector<std::string> args) {
  auto r = parse_args(args);
  EXPECT_TRUE(std::holds_alternative<Opts>(r));
  return std::holds_alternative<Opts>(r) ? std::get<Opts>(r) : Opts{};
}

TEST(ViewerCli, OptionsAndPathsMixInAnyOrder) {
  Opts o = parsed({"-lang", "ja", "a.txt", "-log", "b.bin", "-nonavigation", "--select", "-theme", "dark",
                   "-srv", "/tmp/one", "-srv", "/tmp/two", "-", ""});
  EXPECT_EQ(o.files, (std::vector<std::string>{"a.txt", "b.bin", "-", ""}));
  EXPECT_EQ(o.lang, "ja");
  EXPECT_EQ(o.srv, "/tmp/two");
  EXPECT_TRUE(o.select);
  EXPECT_FALSE(o.navigation);
  EXPECT_EQ(o.theme, true);
}

TEST(ViewerCli, ValuesAreTakenVerbatim) {
  EXPECT_EQ(parsed({"-theme", "Dark", "f"}).theme, false);
  EXPECT_EQ(parsed({"-theme", "", "f"}).theme, false);
  EXPECT_EQ(parsed({"f"}).theme, std::nullopt);
  EXPECT_EQ(parsed({"-lang", "-h", "f"}).lang, "-h");
  EXPECT_EQ(parsed({"-srv", "--select", "f"}).srv, "--select");
  Opts o = parsed({"-log", "-lang", "de", "f"});
  EXPECT_EQ(o.files, std::vector<std::string>{"f"});
  EXPECT_EQ(o.lang, "de");
}

TEST(ViewerCli, SocketPathRule) {
  EXPECT_EQ(socket_path(std::string("/run/q.sock"), "/run/user/0"), "/run/q.sock");
  EXPECT_EQ(socket_path(std::string("rel.sock"), "/run/user/0"), "/run/user/0/quorlin-viewer.sock");
  EXPECT_EQ(socket_path(std::string(""), "/run/user/0"), "/run/user/0/quorlin-viewer.sock");
  EXPECT_EQ(socket_path(std::nullopt, "/run/user/0"), "/run/user/0/quorlin-viewer.sock");
  EXPECT_EQ(socket_path(std::string("rel.sock"), nullptr), std::nullopt);
  EXPECT_EQ(socket_path(std::nullopt, nullptr), std::nullopt);
}

TEST(ViewerCli, TitleNamesTheLastComponent) {
  EXPECT_EQ(window_title("/media/found/Photo.JPG"), "Quorlin Viewer - Photo.JPG");
  EXPECT_EQ(window_title("/"), "Quorlin Viewer - ");
  EXPECT_EQ(window_title("a/b/.."), "Quorlin Viewer - ");
  EXPECT_EQ(window_title("bad\xff.txt"), "Quorlin Viewer - bad\xEF\xBF\xBD.txt");
}

// The program itself: help on standard output, errors on standard error,
// and the toolkit's failure when there is no display to open a window on.
TEST(ViewerCli, TheProgramsStreamsAndStatuses) {
  using namespace viewer_tests;
  std::string bin = quote(viewer_binary());
  auto help = run(bin + " -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, USAGE);
  EXPECT_EQ(help.err, "");

  auto bad = run(bin + " -nope file");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Unknown option: -nope\n" + USAGE);

  auto none = run(bin);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Both server and file are not specified.\n" + USAGE);

  Scratch s;
  std::string f = s.file("a.txt", "hello\n");
  auto nodisplay = run("env -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 " + bin + " " + quote(f));
  EXPECT_EQ(nodisplay.status, 1);
  EXPECT_EQ(nodisplay.out, "");
  EXPECT_TRUE(nodisplay.err.starts_with("quorlin-viewer: ")) << nodisplay.err;
  EXPECT_TRUE(nodisplay.err.ends_with("\n"));

  // With no display and no driver named, SDL would fall back to an offscreen
  // window that nobody sees: the viewer refuses at once instead of running
  // for ever (the timeout stops it if it does).
  auto offscreen = run("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER timeout 20 " + bin + " " + quote(f));
  EXPECT_EQ(offscreen.status, 1);
  // (SDL may say first why its Wayland driver could not start.)
  EXPECT_TRUE(offscreen.err.ends_with("quorlin-viewer: No display available\n")) << offscreen.err;
}

}  // namespace
}  // namespace quorlin_viewer
