#include "console/print.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "console/echo.hpp"

namespace console {
namespace {

// 0 once all of `text` is written, else the errno of the write that failed.
int WriteAll(int fd, std::string_view text) {
  // No stdio layer: a prompt without a line end must be on the screen before we wait for input,
  // and a report line must leave at once also when stdout is a pipe or a file.
  while (!text.empty()) {
    ssize_t put = ::write(fd, text.data(), text.size());
    if (put > 0) {
      text.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor someone else made non-blocking: wait for room rather than drop the line.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return put < 0 ? errno : EIO;
  }
  return 0;
}

}  // namespace

void Print(std::string_view text) {
  // SIGPIPE stays ignored, so that a peer's closed socket is a failed send and never the end of
  // the process; a reader of our output that has gone is the end of the run, as for every tool
  // that streams. _exit, not a signal: once connected the process is confined, and exit_group is
  // the one way out the confinement allows; the other thread has nothing to finish.
  if (WriteAll(STDOUT_FILENO, text) == EPIPE) {
    RestoreTerminal();
    ::_exit(kReaderGone);
  }
}

void PrintTo(int fd, std::string_view text) { (void)WriteAll(fd, text); }

}  // namespace console
