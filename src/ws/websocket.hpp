#pragma once
// A WebSocket client connection (RFC 6455) over a byte stream: the opening handshake, then
// buffering, deadlines, and the answers to pings and protocol violations around the frame codec.
//
// Beast's websocket::stream is not used: it always answers a close frame with one of its own
// and fails text messages that are not UTF-8, and this client must do neither. The framing is
// small enough to own.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/byte_stream.hpp"
#include "net/clock.hpp"
#include "ws/frame.hpp"

namespace wsproto {

/// One whole data message, its fragments joined.
struct Message {
  Opcode type = Opcode::kBinary;  ///< kText or kBinary: the opcode of its first frame.
  std::string payload;            ///< The bytes as sent; text is not checked for UTF-8.
};

/// A client connection whose opening handshake is done. One operation at a time.
class WebSocket {
 public:
  /// Called with the status code (kNoStatus when none) and the reason of a well-formed close
  /// frame, inside the read that received it, before that read fails.
  using CloseHandler = std::function<void(std::uint16_t code, std::string_view reason)>;

  /// Performs the opening handshake for `host` (as written in the address, port included if it
  /// was) over `stream` by `deadline`.
  static tovu::Result<std::unique_ptr<WebSocket>> Handshake(std::unique_ptr<net::ByteStream> stream,
                                                            std::string_view host,
                                                            net::Clock::time_point deadline);

  /// A connection over `stream`, whose handshake is done; `read_ahead` holds the bytes that
  /// arrived behind the handshake answer: the first bytes of the WebSocket stream.
  WebSocket(std::unique_ptr<net::ByteStream> stream, std::string read_ahead);

  /// Sets what a well-formed close frame calls; by default nothing. No close frame is sent in
  /// answer either way.
  void SetCloseHandler(CloseHandler handler);
  /// Every later write of a data message must be done by `deadline`.
  void SetWriteDeadline(net::Clock::time_point deadline);
  /// Every later read must have its whole message, and any answer it sends, by `deadline`.
  void SetReadDeadline(net::Clock::time_point deadline);

  /// Sends `payload` as one message of `type` (kText or kBinary) in one masked frame.
  tovu::Result<void> WriteMessage(Opcode type, std::string_view payload);

  /// The next data message. Pings are answered and pongs skipped on the way. Fails on a close
  /// frame, on a time-out or broken stream, and on a protocol violation by the peer, after
  /// sending it a close frame with status 1002, and when the message outgrows the memory the
  /// process may have; every read after a failure fails too.
  tovu::Result<Message> ReadMessage();
  /// ReadMessage into `message`, whose payload's room is reused.
  tovu::Result<void> ReadMessage(Message& message);

 private:
  tovu::Result<void> ReadWhole(Message& message);
  tovu::Result<void> Fill(std::size_t want);
  tovu::Result<void> ReadPayload(std::uint64_t size, std::string& out);
  tovu::Result<void> OnControl(const FrameHeader& h);
  tovu::Result<void> WriteFrame(Opcode op, std::string_view payload,
                                net::Clock::time_point deadline);
  tovu::Result<void> Violated(std::string_view fault);
  tovu::Result<void> Failed(std::string text);

  std::unique_ptr<net::ByteStream> stream_;
  std::string in_;  // received bytes not yet parsed start at in_[pos_]
  std::size_t pos_ = 0;
  CloseHandler on_close_;
  net::Clock::time_point write_deadline_ = net::Clock::time_point::max();
  net::Clock::time_point read_deadline_ = net::Clock::time_point::max();
  std::string failure_;  // set once the connection can no longer be read
};

}  // namespace wsproto
