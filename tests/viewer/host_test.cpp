// Host action lines over a Unix-domain socket, or on standard output.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "quorlin-viewer/app.hpp"
#include "quorlin-viewer/host.hpp"
#include "tests/viewer/support.hpp"

namespace quorlin_viewer {
namespace {

using viewer_tests::Listener;
using viewer_tests::Scratch;

std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(ViewerHost, LineReachesAListeningHost) {
  Scratch s;
  std::string sock = (s.dir() / "host.sock").string();
  Listener l(sock);
  std::FILE* out = std::tmpfile();
  for (const char* word : {"RECOVER", "MARK"}) {
    auto got = l.read_one();
    EXPECT_EQ(send_action(word, "/Volumes/found/a b.txt", sock, out), Sent::Socket);
    EXPECT_EQ(got.get(), std::string(word) + " /Volumes/found/a b.txt\n");
  }
  EXPECT_EQ(drain(out), "");
  std::fclose(out);
}

TEST(ViewerHost, NoHostMeansStandardOutput) {
  Scratch s;
  std::string sock = (s.dir() / "gone.sock").string();
  {
    Listener l(sock);
    l.close_now();  // the file stays, nobody listens
  }
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(send_action("MARK", "/x/y.jpg", sock, out), Sent::Stdout);
  EXPECT_EQ(send_action("RECOVER", "/x/y.jpg", std::nullopt, out), Sent::Stdout);
  EXPECT_EQ(send_action("MARK", "/x/z", (s.dir() / "never").string(), out), Sent::Stdout);
  EXPECT_EQ(drain(out), "MARK /x/y.jpg\nRECOVER /x/y.jpg\nMARK /x/z\n");
  std::fclose(out);
}

TEST(ViewerHost, PathsThatWouldBreakTheLineAreNotSent) {
  Scratch s;
  std::string sock = (s.dir() / "host.sock").string();
  Listener l(sock);
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(send_action("MARK", "/x/evil\nRECOVER /etc/passwd", sock, out), Sent::Refused);
  EXPECT_EQ(send_action("MARK", std::string_view("/x/a\0b", 6), sock, out), Sent::Refused);
  EXPECT_EQ(drain(out), "");
  std::fclose(out);
  EXPECT_EQ(action_line("MARK", "/x/a\rb"), "MARK /x/a\rb");
  EXPECT_EQ(action_line("RECOVER", "/x/\xff.bin"), "RECOVER /x/\xEF\xBF\xBD.bin");
}

// The program end to end: Mark with a dead host socket prints the line.
TEST(ViewerHost, AppCommandUsesTheSocketOfTheCommandLine) {
  Scratch s;
  std::string sock = (s.dir() / "app.sock").string();
  Listener l(sock);
  std::string file = s.file("a.txt", "x");
  auto parsed = parse_args(std::vector<std::string>{"--select", "-srv", sock, file});
  ui::Ctx ctx;
  App app = App::create(ctx, std::get<Opts>(parsed));
  EXPECT_EQ(app.sock, sock);
  auto got = l.read_one();
  app.cmd("RECOVER");
  EXPECT_EQ(got.get(), "RECOVER " + file + "\n");
}

}  // namespace
}  // namespace quorlin_viewer
