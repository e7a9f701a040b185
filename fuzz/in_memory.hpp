#pragma once
// Fuzz inputs served as the program's byte sources: a ByteStream (what a peer sends) and a
// console ByteSource (what a user types), both in chunks of a size the input chooses, so that
// every read boundary gets tried.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "console/source.hpp"
#include "net/byte_stream.hpp"

namespace fuzz {

/// Splits off the first byte of an input as a chunk size of 1 to 256 (a full read buffer when
/// the input is empty).
inline std::size_t TakeChunk(std::string_view& input) {
  if (input.empty()) return 1;
  const std::size_t chunk = static_cast<unsigned char>(input.front()) + 1u;
  input.remove_prefix(1);
  return chunk;
}

/// A peer that sends `input` in chunks and then ends the stream; it records what it is sent.
class InputStream final : public net::ByteStream {
 public:
  /// Serves `input`, which must outlive the stream, at most `chunk` bytes per read.
  InputStream(std::string_view input, std::size_t chunk, std::string* written)
      : input_(input), chunk_(chunk), written_(written) {}

  /// The next chunk; the end-of-stream error once the input is used up.
  tovu::Result<std::size_t> ReadSome(std::span<char> buf, net::Clock::time_point) override {
    if (input_.empty()) return tovu::Fail("read: end of stream");
    const std::size_t n = std::min({buf.size(), chunk_, input_.size()});
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    return n;
  }

  /// Keeps the bytes for the target to check.
  tovu::Result<void> WriteAll(std::string_view bytes, net::Clock::time_point) override {
    if (written_ != nullptr) written_->append(bytes);
    return {};
  }

 private:
  std::string_view input_;
  std::size_t chunk_;
  std::string* written_;
};

/// Console input that gives `input` in chunks, then end of input.
class InputSource final : public console::ByteSource {
 public:
  /// Serves `input`, which must outlive the source, at most `chunk` bytes per read.
  InputSource(std::string_view input, std::size_t chunk) : input_(input), chunk_(chunk) {}

  /// The next chunk, or 0 at the end.
  std::size_t Read(std::span<char> buf) override {
    const std::size_t n = std::min({buf.size(), chunk_, input_.size()});
    std::copy_n(input_.data(), n, buf.data());
    input_.remove_prefix(n);
    return n;
  }

  /// Bytes not yet read.
  std::size_t Left() const { return input_.size(); }

 private:
  std::string_view input_;
  std::size_t chunk_;
};

/// Finds `part` as a subsequence of `whole` from `*from` on and moves `*from` past it: bytes
/// handed on from a stream come out in the order they came in.
inline bool TakeSubsequence(std::string_view whole, std::size_t* from, std::string_view part) {
  std::size_t at = *from;
  for (const char c : part) {
    const auto found = whole.find(c, at);
    if (found == std::string_view::npos) return false;
    at = found + 1;
  }
  *from = at;
  return true;
}

/// One frame as the client wrote it, unmasked.
struct ClientFrame {
  unsigned opcode = 0;  ///< The frame's opcode.
  std::string payload;  ///< Its payload, unmasked.
};

/// The frames in what a client wrote; nullopt unless the bytes are whole frames, each final,
/// masked and with no reserved bit, as a client must send them.
inline std::optional<std::vector<ClientFrame>> SplitClientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  while (!bytes.empty()) {
    if (bytes.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) == 0) return std::nullopt;
    std::uint64_t size = b1 & 0x7F;
    std::size_t at = 2;
    if (size >= 126) {
      const std::size_t n = size == 126 ? 2 : 8;
      if (bytes.size() < at + n) return std::nullopt;
      size = 0;
      for (std::size_t i = 0; i < n; ++i)
        size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
      at += n;
    }
    if (bytes.size() < at + 4 || bytes.size() - at - 4 < size) return std::nullopt;
    const std::string_view key = bytes.substr(at, 4);
    at += 4;
    ClientFrame f{b0 & 0x0Fu, std::string(bytes.substr(at, size))};
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= key[i % 4];
    frames.push_back(std::move(f));
    bytes.remove_prefix(at + size);
  }
  return frames;
}

}  // namespace fuzz
