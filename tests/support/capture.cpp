/*
 * Swaps standard output for one end of a sequenced-packet socket pair and later drains the other
 * end, one record per write.
 */
#include "support/capture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace support {

StdoutWrites::StdoutWrites() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  // Text still buffered in stdio goes to the real output first; flushed after the dup2, it would
  // turn up as a captured record.
  std::fflush(nullptr);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(pair[0], STDOUT_FILENO);
  ::close(pair[0]);
  reader_ = pair[1];
}

StdoutWrites::~StdoutWrites() {
  std::fflush(nullptr);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(reader_);
}

std::vector<std::string> StdoutWrites::Take() {
  std::vector<std::string> writes;
  for (;;) {
    // A peek with MSG_TRUNC tells the record's whole length, so the buffer fits every write.
    char probe = 0;
    const ssize_t size = ::recv(reader_, &probe, 1, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    // An empty queue makes the non-blocking peek fail, which ends the loop.
    if (size < 0) break;
    std::string buf(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::recv(reader_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (got != size) std::abort();
    writes.push_back(std::move(buf));
  }
  return writes;
}

}  // namespace support
