#pragma once
// An in-memory byte stream for tests of the layers above the transport: it hands out scripted
// chunks and records every write.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/byte_stream.hpp"

namespace support {

/// What a FakeStream has seen and has still to deliver; shared with the test.
struct Wire {
  std::deque<std::string> incoming;  ///< Chunks still to read; each read takes from the first.
  std::string written;               ///< Everything written, in order.
  std::size_t writes = 0;            ///< Number of WriteAll calls.
  std::string read_error = "read: end of stream";  ///< The error once `incoming` is empty.
  std::string write_error;                         ///< When set, every write fails with it.
  /// When set, called before a read finds `incoming` empty; it may add chunks (an answer).
  std::function<void(Wire&)> on_empty;
};

/// A ByteStream over a Wire. Deadlines are ignored.
class FakeStream final : public net::ByteStream {
 public:
  /// Reads and writes go to `wire`.
  explicit FakeStream(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  /// Up to buf.size() bytes of the first chunk; the error once none is left.
  tovu::Result<std::size_t> ReadSome(std::span<char> buf, net::Clock::time_point) override {
    if (wire_->incoming.empty() && wire_->on_empty) {
      auto hook = std::exchange(wire_->on_empty, nullptr);
      hook(*wire_);
    }
    while (!wire_->incoming.empty() && wire_->incoming.front().empty()) wire_->incoming.pop_front();
    if (wire_->incoming.empty()) return tovu::Fail(wire_->read_error);
    auto& front = wire_->incoming.front();
    const std::size_t n = std::min(buf.size(), front.size());
    front.copy(buf.data(), n);
    front.erase(0, n);
    return n;
  }

  /// Appends to `written`, or fails with `write_error`.
  tovu::Result<void> WriteAll(std::string_view bytes, net::Clock::time_point) override {
    ++wire_->writes;
    if (!wire_->write_error.empty()) return tovu::Fail(wire_->write_error);
    wire_->written.append(bytes);
    return {};
  }

 private:
  std::shared_ptr<Wire> wire_;
};

/// A frame as the client wrote it, unmasked.
struct WrittenFrame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string key;      ///< The four masking bytes, when masked.
  std::string payload;  ///< Unmasked.
};

/// Splits the bytes a client wrote into frames; a cut frame at the end is dropped.
inline std::vector<WrittenFrame> SplitFrames(std::string_view bytes) {
  std::vector<WrittenFrame> frames;
  while (bytes.size() >= 2) {
    WrittenFrame f;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    f.fin = (b0 & 0x80) != 0;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0xF;
    f.masked = (b1 & 0x80) != 0;
    std::uint64_t size = b1 & 0x7F;
    std::size_t at = 2;
    if (size >= 126) {
      const std::size_t n = size == 126 ? 2 : 8;
      if (bytes.size() < at + n) break;
      size = 0;
      for (std::size_t i = 0; i < n; ++i)
        size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
      at += n;
    }
    if (f.masked) {
      if (bytes.size() < at + 4) break;
      f.key = std::string(bytes.substr(at, 4));
      at += 4;
    }
    if (bytes.size() < at + size) break;
    f.payload = std::string(bytes.substr(at, size));
    for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
    frames.push_back(std::move(f));
    bytes.remove_prefix(at + size);
  }
  return frames;
}

}  // namespace support
