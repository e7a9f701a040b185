#pragma once
// An ordered, reliable byte stream to the peer (TLS over TCP in the program, a scripted fake in
// tests): the seam between the transport and the WebSocket framing above it.

#include <cstddef>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "net/clock.hpp"

namespace net {

/// A connected byte stream. One operation at a time; each must finish by its deadline or fails
/// with a time-out error, after which the stream is broken and every later operation fails.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads at least one byte into `buf` (never empty); an error at the end of the stream.
  virtual tovu::Result<std::size_t> ReadSome(std::span<char> buf, Clock::time_point deadline) = 0;
  /// Writes all of `bytes`.
  virtual tovu::Result<void> WriteAll(std::string_view bytes, Clock::time_point deadline) = 0;
  /// Returns once a read would find bytes, or at `until`, whichever is first; reads nothing and
  /// never breaks the stream. May return early: the next read waits anyway. This one does not
  /// wait at all.
  virtual void AwaitReadable(Clock::time_point until) { (void)until; }
};

}  // namespace net
