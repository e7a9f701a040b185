#pragma once
// Fuzz inputs served as console input (what a user types) in chunks of a size the input
// chooses, so that every read boundary gets tried; a peer's bytes are served the same way by
// support::FakeStream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/source.hpp"

namespace fuzz {

/// Splits off the first byte of an input as a chunk size of 1 to 256 (a full read buffer when
/// the input is empty).
inline std::size_t TakeChunk(std::string_view& input) {
  if (input.empty()) return 1;
  const std::size_t chunk = static_cast<unsigned char>(input.front()) + 1u;
  input.remove_prefix(1);
  return chunk;
}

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

}  // namespace fuzz
