#include "support/capture.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace support {
namespace {

// Fd 1 redirected while it lives; put back by its end also when `f` throws.
class Redirect {
 public:
  explicit Redirect(int to) {
    std::fflush(nullptr);
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ < 0 || ::dup2(to, STDOUT_FILENO) < 0) std::abort();
  }
  ~Redirect() {
    std::fflush(nullptr);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

std::vector<std::string> StdoutWrites(const std::function<void()>& f) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  {
    const Redirect redirect(pair[0]);
    ::close(pair[0]);
    f();
  }
  std::vector<std::string> writes;
  for (;;) {
    // A peek with MSG_TRUNC tells the record's whole length, so the buffer fits every write.
    char probe = 0;
    const ssize_t size = ::recv(pair[1], &probe, 1, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC);
    if (size <= 0) break;  // none left, and the writing end is closed
    std::string buf(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::recv(pair[1], buf.data(), buf.size(), MSG_DONTWAIT);
    if (got != size) std::abort();
    writes.push_back(std::move(buf));
  }
  ::close(pair[1]);
  return writes;
}

}  // namespace support
