#include "console/echo.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <iterator>

namespace console {
namespace {

// The signal handler needs these, so they cannot live in the object.
constexpr int kFatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
termios g_saved;
int g_fd = -1;
volatile sig_atomic_t g_hidden = 0;
struct sigaction g_previous[std::size(kFatal)];
bool g_installed[std::size(kFatal)] = {};

void SetTerminal(int fd, const termios& t) {
  while (::tcsetattr(fd, TCSANOW, &t) != 0 && errno == EINTR) {
  }
}

// A user who breaks off at the token prompt must get a terminal that echoes again. What was typed
// of the token and not yet read is discarded with it (TCSAFLUSH): left in the terminal's queue,
// the shell would read it next and show it, and keys still on their way through the line
// discipline would be echoed once echo is back on. Only async-signal-safe calls here: tcsetattr,
// signal and raise.
extern "C" void RestoreAndDie(int sig) {
  int saved_errno = errno;
  if (g_hidden != 0) ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, once this handler returns
  errno = saved_errno;
}

}  // namespace

EchoOff::EchoOff(int fd) {
  assert(g_fd < 0 && "one EchoOff at a time");
  termios now;
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &now) != 0 || (now.c_lflag & ECHO) == 0) return;
  g_saved = now;
  g_fd = fd;

  struct sigaction restore = {};
  restore.sa_handler = RestoreAndDie;
  sigemptyset(&restore.sa_mask);
  for (int sig : kFatal) sigaddset(&restore.sa_mask, sig);
  for (std::size_t i = 0; i < std::size(kFatal); ++i) {
    g_installed[i] = false;
    if (::sigaction(kFatal[i], nullptr, &g_previous[i]) != 0) continue;
    // A signal the process was started to ignore stays ignored.
    if (g_previous[i].sa_handler != SIG_DFL || (g_previous[i].sa_flags & SA_SIGINFO) != 0) continue;
    g_installed[i] = ::sigaction(kFatal[i], &restore, nullptr) == 0;
  }

  termios hidden = now;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  g_hidden = 1;
  SetTerminal(fd, hidden);
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  SetTerminal(g_fd, g_saved);
  g_hidden = 0;
  for (std::size_t i = 0; i < std::size(kFatal); ++i) {
    if (g_installed[i]) ::sigaction(kFatal[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  g_fd = -1;
}

}  // namespace console
