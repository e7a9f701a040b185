#pragma once
// Captures what the process writes to standard output, one record per write(2), to check that
// every print goes out whole in one write.

#include <string>
#include <vector>

namespace support {

/// While it lives, fd 1 is one end of a SOCK_SEQPACKET socket pair, which keeps the boundary of
/// every write. Only for small outputs (the socket's buffer must hold them all).
class StdoutWrites {
 public:
  /// Redirects fd 1; gtest's own pending output is flushed first.
  StdoutWrites();
  /// Puts fd 1 back.
  ~StdoutWrites();
  StdoutWrites(const StdoutWrites&) = delete;
  StdoutWrites& operator=(const StdoutWrites&) = delete;

  /// The writes made since the last call, in order, each whole.
  std::vector<std::string> Take();

 private:
  int saved_ = -1;
  int reader_ = -1;
};

}  // namespace support
