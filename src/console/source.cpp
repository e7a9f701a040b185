#include "console/source.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace console {

std::size_t FdSource::Read(std::span<char> buf) {
  for (;;) {
    ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone else made non-blocking: wait for input as a blocking one would.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return 0;
  }
}

}  // namespace console
