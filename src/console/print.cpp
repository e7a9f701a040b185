#include "console/print.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace console {

void Print(std::string_view text) { PrintTo(STDOUT_FILENO, text); }

void PrintTo(int fd, std::string_view text) {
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
    return;
  }
}

}  // namespace console
