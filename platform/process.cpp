#include "platform/process.hpp"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/memory.hpp"

namespace quorlin::platform {

static_assert(sizeof(termios) <= 64);

namespace {
const char* g_stop_text = nullptr;
size_t g_stop_len = 0;

extern "C" void stop_handler(int) {
  ssize_t w = ::write(2, g_stop_text, g_stop_len);
  (void)w;
  ::_exit(0);
}
}  // namespace

bool is_superuser() { return ::geteuid() == 0; }

void on_stop_signals(std::string_view text) {
  g_stop_text = text.data();
  g_stop_len = text.size();
  struct sigaction sa {};
  sa.sa_handler = stop_handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

EchoOff::EchoOff() {
  if (!::isatty(0)) return;
  termios t{};
  if (::tcgetattr(0, &t) != 0) return;
  memcpy(saved_, &t, sizeof t);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  changed_ = ::tcsetattr(0, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
  if (!changed_) return;
  termios t{};
  memcpy(&t, saved_, sizeof t);
  ::tcsetattr(0, TCSANOW, &t);
  wipe(saved_, sizeof saved_);
}

Result<std::string> read_stdin_line() {
  std::string line;
  line.reserve(1024);  // a password line rarely grows past this, so no stale copies are left behind
  char c;
  for (;;) {
    ssize_t r = ::read(0, &c, 1);
    if (r < 0) {
      if (errno == EINTR) continue;
      wipe(line.data(), line.size());
      return fail(last_os_error());
    }
    if (r == 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}


}  // namespace quorlin::platform
