#pragma once
// An in-memory byte stream for tests, fuzz targets and benchmarks of the layers above the
// transport: it hands out scripted chunks, records every write, and can fail from its n-th
// operation on, as a connection that breaks half-way would.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/byte_stream.hpp"

namespace support {

/// How an injected failure looks to the caller.
enum class Fault {
  kError,  ///< "read: injected fault" / "write: injected fault".
  kReset,  ///< The peer aborted: "read: Connection reset by peer" / "write: ...".
  kEnd,    ///< The peer went away: "read: end of stream" / "write: Broken pipe".
};

/// What a FakeStream has seen and has still to deliver; shared with the test.
struct Wire {
  std::deque<std::string> incoming;  ///< Chunks still to read; each read takes from the first.
  std::size_t chunk = SIZE_MAX;      ///< The most bytes one read gives.
  std::string written;               ///< Everything written, in order.
  std::size_t writes = 0;            ///< Number of WriteAll calls.
  std::string write_error;           ///< When set, every write fails with it.
  /// When set, called before a read finds `incoming` empty; it may add chunks (an answer).
  std::function<void(Wire&)> on_empty;
  /// When not 0, the fail_at-th operation (reads and writes counted together, from 1) and every
  /// one after it fail with `fault`.
  std::size_t fail_at = 0;
  Fault fault = Fault::kError;  ///< The failure fail_at injects.
  std::size_t operations = 0;   ///< Reads and writes made so far.
};

/// A ByteStream over a Wire. Deadlines are ignored.
class FakeStream final : public net::ByteStream {
 public:
  /// Reads and writes go to `wire`.
  explicit FakeStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
  /// A stream that serves `bytes` at most `chunk` bytes per read, then ends.
  explicit FakeStream(std::string bytes, std::size_t chunk = SIZE_MAX);

  /// Up to buf.size() bytes of the first chunk; "read: end of stream" once none is left.
  tovu::Result<std::size_t> ReadSome(std::span<char> buf, net::Clock::time_point) override;
  /// Appends to `written`, or fails with `write_error`.
  tovu::Result<void> WriteAll(std::string_view bytes, net::Clock::time_point) override;

  /// The state behind the stream.
  Wire& wire() { return *wire_; }

 private:
  std::shared_ptr<Wire> wire_;
  std::size_t offset_ = 0;  // bytes of incoming.front() already read
};

}  // namespace support
