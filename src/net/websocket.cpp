/*
 * Speaks the client side of WebSocket over a byte stream: it performs the HTTP upgrade, then sends
 * masked frames and reassembles incoming ones into messages. Bytes read past the upgrade answer
 * start the input buffer, which Fill extends and ReadMessage consumes through a shared read
 * position. Pings and close frames are answered from inside ReadMessage, so they are handled only
 * while a caller is reading. A failed read, a protocol violation or a close from the peer is
 * remembered, and later reads and writes then report that same failure.
 */
#include "net/websocket.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/secret.hpp"
#include "net/ws_handshake.hpp"
#include "text/utf8.hpp"

namespace net {

namespace http = boost::beast::http;

namespace {

// Bytes asked of the stream per read: memory grows with what arrives, never with what a frame
// header declares, so a length of 2^63 costs nothing until the bytes are there.
constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kHandshakeChunk = 4 * 1024;
constexpr std::uint16_t kProtocolError = 1002;

// Leaves out 1004 to 1006, which RFC 6455 reserves; 1005 and 1006 in particular must not appear in
// a close frame.
bool ValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Each byte goes through unsigned char, since a negative char would sign-extend and overwrite the
// higher bits. The bytes 0x01 0x00 give 256; `n` may be at most 8.
std::uint64_t BigEndian(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The code goes first in network byte order: 1002 becomes 0x03 0xEA, followed by the reason text.
std::string CloseBody(std::uint16_t code, std::string_view reason) {
  std::string body;
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  body.append(reason);
  return body;
}

}  // namespace

tovu::Result<std::unique_ptr<WebSocket>> WebSocket::Handshake(std::unique_ptr<ByteStream> stream,
                                                              std::string_view host,
                                                              Clock::time_point deadline) {
  auto key = NewHandshakeKey();
  if (!key) return std::unexpected(key.error());
  if (auto sent = stream->WriteAll(HandshakeRequest(host, *key), deadline); !sent) {
    return std::unexpected(sent.error());
  }
  // Only the header is parsed: a 101 answer has no body, so whatever follows it in `in` is
  // already the WebSocket stream and goes to the frame reader.
  http::response_parser<http::empty_body> parser;
  std::string in;
  while (!parser.is_header_done()) {
    const std::size_t old = in.size();
    in.resize(old + kHandshakeChunk);
    auto n = stream->ReadSome({in.data() + old, kHandshakeChunk}, deadline);
    // Trims the room that the read did not fill, or all of it on failure, so the parser sees only
    // received bytes.
    in.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(in), ec);
    // A header that is still incomplete leaves its unused bytes in `in`, and they are offered
    // again together with the next chunk; need_more therefore only means another turn of the loop.
    in.erase(0, used);
    if (ec && ec != http::error::need_more) return tovu::Fail(std::string(kBadHandshake));
  }
  if (!AcceptsUpgrade(parser.get().base(), *key)) return tovu::Fail(std::string(kBadHandshake));
  return std::make_unique<WebSocket>(std::move(stream), std::move(in));
}

WebSocket::WebSocket(std::unique_ptr<ByteStream> stream, std::string read_ahead)
    : stream_(std::move(stream)), in_(std::move(read_ahead)) {}

void WebSocket::SetCloseHandler(CloseHandler handler) { on_close_ = std::move(handler); }

void WebSocket::SetWriteDeadline(Clock::time_point deadline) { write_deadline_ = deadline; }

void WebSocket::SetReadDeadline(Clock::time_point deadline) { read_deadline_ = deadline; }

tovu::Result<void> WebSocket::WriteMessage(Opcode type, std::string_view payload) {
  if (type != Opcode::kText && type != Opcode::kBinary) {
    return tovu::Fail("websocket: not a data message type");
  }
  if (!failure_.empty()) return tovu::Fail(failure_);
  // A failed write is returned but not stored in `failure_`, so messages that have already arrived
  // can still be read.
  return WriteFrame(type, payload, write_deadline_);
}

// Returns one whole message, joining its fragments and handling control frames that arrive between
// them. Each turn of the loop consumes one frame; `started` tells whether a message is open, which
// decides if a continuation or a new data frame is legal.
tovu::Result<Message> WebSocket::ReadMessage() {
  if (!failure_.empty()) return tovu::Fail(failure_);
  Message message;
  bool started = false;
  while (true) {
    if (auto r = Fill(2); !r) return Failed(r.error().text);
    const auto b0 = static_cast<unsigned char>(in_[pos_]);
    const auto b1 = static_cast<unsigned char>(in_[pos_ + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned op = b0 & 0x0F;
    const bool control = op >= 0x8;
    if ((b0 & 0x70) != 0) return Violation("reserved bits set");
    if (op > 0xA || (op > 0x2 && op < 0x8)) return Violation("undefined opcode");
    if ((b1 & 0x80) != 0) return Violation("masked frame from the server");
    std::uint64_t size = b1 & 0x7F;
    if (control && !fin) return Violation("fragmented control frame");
    // Checked before the extended lengths are decoded, so 126 and 127 are refused here and a
    // control payload is small enough to buffer whole.
    if (control && size > 125) return Violation("control frame longer than 125 bytes");
    if (!control && op == 0x0 && !started) return Violation("continuation frame without a start");
    if (!control && op != 0x0 && started) return Violation("new message inside a fragmented one");

    std::size_t head = 2;
    if (size == 126 || size == 127) {
      // The two fixed bytes are followed by a length of 2 or 8 bytes: a marker of 126 and then
      // 0x01 0x00 means a payload of 256.
      head = size == 126 ? 4 : 10;
      if (auto r = Fill(head); !r) return Failed(r.error().text);
      size = BigEndian(in_.data() + pos_ + 2, head - 2);
      if (size >> 63 != 0) return Violation("payload length with the top bit set");
    }

    if (control) {
      if (auto r = Fill(head + size); !r) return Failed(r.error().text);
      const std::string payload = in_.substr(pos_ + head, size);
      pos_ += head + size;
      if (op == static_cast<unsigned>(Opcode::kClose)) return OnClose(payload);
      if (op == static_cast<unsigned>(Opcode::kPing)) {
        // A connection that can no longer be written to may still hold whole messages that
        // arrived before it broke: they are read to the end, and the read fails only where the
        // incoming bytes do.
        (void)WriteFrame(Opcode::kPong, payload, read_deadline_);
      }
      continue;  // a pong needs nothing
    }

    pos_ += head;
    if (!started) {
      message.type = static_cast<Opcode>(op);
      started = true;
    }
    while (size > 0) {
      if (pos_ == in_.size()) {
        // One byte is enough to go on: the payload moves to the message as it arrives, and the
        // buffer, consumed entirely at this point, is emptied before the read.
        if (auto r = Fill(1); !r) return Failed(r.error().text);
      }
      // The minimum is taken in 64 bits before narrowing. Bytes beyond `size` belong to the next
      // frame and stay in the buffer.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, in_.size() - pos_));
      message.payload.append(in_, pos_, take);
      pos_ += take;
      size -= take;
    }
    if (fin) return message;
  }
}

// Makes at least `want` unread bytes available from `pos_`. It may move the buffer and reset
// `pos_` to 0, so callers must index from `pos_` again afterwards and keep no pointers into `in_`
// across a call.
tovu::Result<void> WebSocket::Fill(std::size_t want) {
  while (in_.size() - pos_ < want) {
    in_.erase(0, pos_);
    pos_ = 0;
    const std::size_t old = in_.size();
    // The new room is read into directly, without first zero-filling it on every read.
    tovu::Result<std::size_t> n = 0;
    in_.resize_and_overwrite(old + kChunk, [&](char* data, std::size_t) {
      n = stream_->ReadSome({data + old, kChunk}, read_deadline_);
      return old + (n ? *n : 0);
    });
    if (!n) return std::unexpected(n.error());
  }
  return {};
}

// Builds one unfragmented frame under a fresh random mask, as the protocol demands of clients, and
// sends it with a single write.
tovu::Result<void> WebSocket::WriteFrame(Opcode op, std::string_view payload,
                                         Clock::time_point deadline) {
  std::array<unsigned char, 4> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return tovu::Fail("websocket: no random bytes for a masking key");
  }
  std::string frame;
  // The largest header takes 14 bytes: 2 fixed, 8 of length and 4 of key. Reserving them with the
  // payload prevents a reallocation, which would leave an unwiped copy behind.
  frame.reserve(14 + payload.size());
  frame.push_back(static_cast<char>(0x80 | static_cast<unsigned>(op)));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else {
    // A payload of 200 bytes takes the short form: 0xFE, then 0x00 0xC8. Above 65535 the length
    // takes 8 bytes, most significant first.
    const std::size_t bytes = size <= 0xFFFF ? 2 : 8;
    frame.push_back(static_cast<char>(0x80 | (bytes == 2 ? 126 : 127)));
    for (std::size_t i = bytes; i-- > 0;) frame.push_back(static_cast<char>(size >> (8 * i)));
  }
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  }
  auto sent = stream_->WriteAll(frame, deadline);
  // Masking hides nothing from whoever holds the key beside it: the request's token must not
  // stay in the freed frame.
  tovu::Cleanse(frame.data(), frame.size());
  return sent;
}

// An empty payload is legal and reported as `kNoStatus`; a single byte cannot hold a code. A close
// handler, when set, replaces the automatic echo.
tovu::Result<Message> WebSocket::OnClose(std::string_view payload) {
  if (payload.size() == 1) return Violation("close frame with a one-byte payload");
  std::uint16_t code = kNoStatus;
  std::string_view reason;
  if (payload.size() >= 2) {
    code = static_cast<std::uint16_t>(BigEndian(payload.data(), 2));
    reason = payload.substr(2);
    if (!ValidCloseCode(code)) return Violation("invalid close code");
    if (!utf8::IsValid(reason)) return Violation("close reason is not UTF-8");
  }
  if (on_close_) {
    on_close_(code, reason);
  } else {
    // RFC 6455 section 5.5.1: echo the status code.
    (void)WriteFrame(Opcode::kClose, payload.substr(0, 2), read_deadline_);
  }
  // Even an orderly close ends the read with an error, so a loop over ReadMessage stops here.
  return Failed(code == kNoStatus
                    ? std::string("websocket: closed by the peer")
                    : "websocket: closed by the peer with code " + std::to_string(code));
}

tovu::Result<Message> WebSocket::Violation(std::string_view fault) {
  // The connection is failed either way, so a failed close frame changes nothing.
  (void)WriteFrame(Opcode::kClose, CloseBody(kProtocolError, fault), read_deadline_);
  return Failed("websocket: protocol error: " + std::string(fault));
}

tovu::Result<Message> WebSocket::Failed(std::string text) {
  // Copied before the move below, because the stored text also marks the connection as failed for
  // later calls.
  failure_ = text;
  return tovu::Fail(std::move(text));
}

}  // namespace net
