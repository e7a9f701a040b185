#pragma once
// Captures what the process writes to standard output, one record per write(2), to check that
// every print goes out whole in one write.

#include <functional>
#include <string>
#include <vector>

namespace support {

/// Runs `f` with fd 1 as one end of a SOCK_SEQPACKET socket pair, which keeps the boundary of
/// every write, and gives the writes it made, in order, each whole. Fd 1 is back before this
/// returns, so that what the caller asserts about them, and gtest's own output, are shown. Only
/// for small outputs (the socket's buffer must hold them all).
std::vector<std::string> StdoutWrites(const std::function<void()>& f);

}  // namespace support
