#include "console/echo.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace console {
namespace {

// The signal handlers need these, so they cannot live in the object.
constexpr int kStops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kHandled[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
termios g_saved;
termios g_hiding;
int g_fd = -1;
const char* g_again = nullptr;
std::size_t g_again_size = 0;
volatile sig_atomic_t g_hidden = 0;     // the terminal is in g_hiding's settings
volatile sig_atomic_t g_prompted = 0;   // the constructor is done: a resumption repeats the prompt
volatile sig_atomic_t g_continued = 0;  // counts the SIGCONTs handled
struct sigaction g_previous[std::size(kHandled)];
bool g_installed[std::size(kHandled)] = {};
struct sigaction g_stop_action;

bool IsStop(int sig) {
  for (int s : kStops) {
    if (s == sig) return true;
  }
  return false;
}

void SetTerminal(int fd, int when, const termios& t) {
  while (::tcsetattr(fd, when, &t) != 0 && errno == EINTR) {
  }
}

void Put(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(g_fd, text, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text += put;
    size -= static_cast<std::size_t>(put);
  }
}

// A terminal that is not the controlling one has no foreground: it counts as ours.
bool InForeground() {
  const pid_t foreground = ::tcgetpgrp(g_fd);
  return foreground < 0 || foreground == ::getpgrp();
}

// Back in the foreground after a stop: the secret is typed again from its start. What was typed
// before the stop and not yet read is discarded (the kernel has flushed it already unless the
// terminal is set NOFLSH), so that the answer is only what follows the repeated prompt. In the
// background nothing is changed: the next read stops the process again (SIGTTIN) until `fg`.
// Async-signal-safe calls only, here and in the handlers: tcgetpgrp, getpgrp, tcsetattr, write,
// sigaction, sigprocmask and raise.
void HideAgain() {
  if (!InForeground()) return;
  SetTerminal(g_fd, TCSAFLUSH, g_hiding);
  g_hidden = 1;
  if (g_prompted != 0) Put(g_again, g_again_size);
}

// A user who breaks off at the token prompt must get a terminal that echoes again. What was typed
// of the token and not yet read is discarded with it (TCSAFLUSH): left in the terminal's queue,
// the shell would read it next and show it, and keys still on their way through the line
// discipline would be echoed once echo is back on.
extern "C" void RestoreAndDie(int sig) {
  int saved_errno = errno;
  RestoreTerminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, once this handler returns
  errno = saved_errno;
}

// A stop hands the terminal back to the shell as it was. The process stops inside this handler,
// at the unblocking of `sig`; SIGCONT is not blocked here, so its handler runs on the way out of
// the stop and hides the input again. In a process group that no shell controls (orphaned), the
// kernel discards the stop: no SIGCONT comes, and the input is hidden again here.
extern "C" void RestoreAndStop(int sig) {
  int saved_errno = errno;
  // In the background (started with `&`, stopped by its first change to the terminal) the
  // terminal is the shell's, not yet hidden: it is left alone, its input included.
  if (g_hidden != 0) {
    if (InForeground()) SetTerminal(g_fd, TCSAFLUSH, g_saved);
    g_hidden = 0;
  }
  const sig_atomic_t continued = g_continued;
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
  ::sigaction(sig, &g_stop_action, nullptr);
  if (g_continued == continued) HideAgain();
  errno = saved_errno;
}

extern "C" void HideOnContinue(int) {
  int saved_errno = errno;
  g_continued = g_continued + 1;
  HideAgain();
  errno = saved_errno;
}

}  // namespace

EchoOff::EchoOff(int fd, std::string_view again) {
  assert(g_fd < 0 && "one EchoOff at a time");
  termios now;
  if (::isatty(fd) == 0 || ::tcgetattr(fd, &now) != 0 || (now.c_lflag & ECHO) == 0) return;
  g_saved = now;
  g_hiding = now;
  g_hiding.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  g_fd = fd;
  g_again = again.data();
  g_again_size = again.size();
  g_prompted = 0;

  // Each handler runs with the others blocked but for SIGCONT in a stop's handler (see there);
  // a SIGCONT does not interrupt a restore either.
  struct sigaction fatal = {};
  fatal.sa_handler = RestoreAndDie;
  sigemptyset(&fatal.sa_mask);
  for (int sig : kHandled) sigaddset(&fatal.sa_mask, sig);
  // Reads and writes go on after a stop as if it had not been.
  g_stop_action = fatal;
  g_stop_action.sa_handler = RestoreAndStop;
  g_stop_action.sa_flags = SA_RESTART;
  sigdelset(&g_stop_action.sa_mask, SIGCONT);
  struct sigaction resume = g_stop_action;
  resume.sa_handler = HideOnContinue;
  sigaddset(&resume.sa_mask, SIGCONT);

  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    const int sig = kHandled[i];
    g_installed[i] = false;
    if (::sigaction(sig, nullptr, &g_previous[i]) != 0) continue;
    // A signal the process was started to ignore, or that someone else handles, stays so.
    if (g_previous[i].sa_handler != SIG_DFL || (g_previous[i].sa_flags & SA_SIGINFO) != 0) continue;
    const struct sigaction& mine = sig == SIGCONT ? resume : IsStop(sig) ? g_stop_action : fatal;
    g_installed[i] = ::sigaction(sig, &mine, nullptr) == 0;
  }

  g_hidden = 1;
  SetTerminal(fd, TCSANOW, g_hiding);
  g_prompted = 1;
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  // Neither a fatal signal nor a stop may come between the two steps; one that came meanwhile is
  // delivered once the old dispositions are back.
  sigset_t handled, before;
  sigemptyset(&handled);
  for (int sig : kHandled) sigaddset(&handled, sig);
  ::sigprocmask(SIG_BLOCK, &handled, &before);
  SetTerminal(g_fd, TCSANOW, g_saved);
  g_hidden = 0;
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    if (g_installed[i]) ::sigaction(kHandled[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
  g_fd = -1;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

void RestoreTerminal() {
  if (g_hidden != 0) ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
}

}  // namespace console
