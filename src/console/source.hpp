#pragma once
// Byte sources for console input: raw read(2) into the caller's buffer, never a stdio layer,
// so that nothing is read ahead of what the caller asks for.

#include <cstddef>
#include <span>

namespace console {

/// Where input bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  /// Reads at least one byte into `buf` (which is not empty), waiting until some are there; 0 at
  /// the end of input or when the source cannot be read. A later call may give bytes again.
  virtual std::size_t Read(std::span<char> buf) = 0;
};

/// A source over a descriptor it does not own (standard input by default).
class FdSource final : public ByteSource {
 public:
  /// Reads from `fd`, which the caller keeps open.
  explicit FdSource(int fd = 0) : fd_(fd) {}
  /// One read(2), retried when interrupted; 0 on end of input or any failure.
  std::size_t Read(std::span<char> buf) override;

 private:
  int fd_;
};

}  // namespace console
