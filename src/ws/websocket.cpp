#include "ws/websocket.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <new>
#include <variant>

#include "base/secret.hpp"
#include "ws/handshake.hpp"

namespace wsproto {

namespace http = boost::beast::http;

namespace {

// Bytes asked of the stream per read: memory grows with what arrives, never with what a frame
// header declares, so a length of 2^63 costs nothing until the bytes are there.
constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kHandshakeChunk = 4 * 1024;

}  // namespace

tovu::Result<std::unique_ptr<WebSocket>> WebSocket::Handshake(
    std::unique_ptr<net::ByteStream> stream, std::string_view host,
    net::Clock::time_point deadline) {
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
    in.resize(old + (n ? *n : 0));
    if (!n) return std::unexpected(n.error());
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(in), ec);
    in.erase(0, used);
    if (ec && ec != http::error::need_more) return tovu::Fail(std::string(kBadHandshake));
  }
  if (!AcceptsUpgrade(parser.get().base(), *key)) return tovu::Fail(std::string(kBadHandshake));
  return std::make_unique<WebSocket>(std::move(stream), std::move(in));
}

WebSocket::WebSocket(std::unique_ptr<net::ByteStream> stream, std::string read_ahead)
    : stream_(std::move(stream)), in_(std::move(read_ahead)) {}

void WebSocket::SetCloseHandler(CloseHandler handler) { on_close_ = std::move(handler); }

void WebSocket::SetWriteDeadline(net::Clock::time_point deadline) { write_deadline_ = deadline; }

void WebSocket::SetReadDeadline(net::Clock::time_point deadline) { read_deadline_ = deadline; }

tovu::Result<void> WebSocket::WriteMessage(Opcode type, std::string_view payload) {
  if (type != Opcode::kText && type != Opcode::kBinary) {
    return tovu::Fail("websocket: not a data message type");
  }
  if (!failure_.empty()) return tovu::Fail(failure_);
  return WriteFrame(type, payload, write_deadline_);
}

tovu::Result<Message> WebSocket::ReadMessage() {
  Message message;
  if (auto r = ReadMessage(message); !r) return std::unexpected(r.error());
  return message;
}

tovu::Result<void> WebSocket::ReadMessage(Message& message) {
  if (!failure_.empty()) return tovu::Fail(failure_);
  // No size is set on a message, so one can outgrow the memory the process may have: that
  // read fails, and with it the connection, whose next frame boundary is lost. Its room is
  // given back first, so that the failure can be told.
  try {
    return ReadWhole(message);
  } catch (const std::bad_alloc&) {
    const std::size_t got = message.payload.size();
    std::string().swap(message.payload);
    std::string().swap(in_);
    pos_ = 0;
    return Failed("websocket: no memory for a message of more than " + std::to_string(got) +
                  " bytes");
  }
}

tovu::Result<void> WebSocket::ReadWhole(Message& message) {
  message.payload.clear();
  bool in_message = false;
  for (;;) {
    const auto parsed = ParseFrameHeader(std::string_view(in_).substr(pos_), in_message);
    if (const auto* more = std::get_if<NeedMore>(&parsed)) {
      if (auto r = Fill(more->bytes); !r) return Failed(r.error().text);
      continue;
    }
    if (const auto* bad = std::get_if<Violation>(&parsed)) return Violated(bad->fault);
    const auto& h = std::get<FrameHeader>(parsed);
    if (IsControl(h.opcode)) {
      if (auto r = OnControl(h); !r) return r;
      continue;
    }
    pos_ += h.size;
    if (!in_message) message.type = h.opcode;
    in_message = true;
    if (auto r = ReadPayload(h.payload, message.payload); !r) return Failed(r.error().text);
    if (h.fin) return {};
  }
}

tovu::Result<void> WebSocket::OnControl(const FrameHeader& h) {
  if (auto r = Fill(h.size + h.payload); !r) return Failed(r.error().text);
  const std::string payload = in_.substr(pos_ + h.size, h.payload);
  pos_ += h.size + h.payload;
  if (h.opcode == Opcode::kPing) {
    // A connection that can no longer be written to may still hold whole messages that arrived
    // before it broke: they are read to the end, and the read fails only where the incoming
    // bytes do.
    (void)WriteFrame(Opcode::kPong, payload, read_deadline_);
    return {};
  }
  if (h.opcode != Opcode::kClose) return {};  // a pong needs nothing
  const auto close = ParseClose(payload);
  if (const auto* bad = std::get_if<Violation>(&close)) return Violated(bad->fault);
  const auto& c = std::get<Close>(close);
  if (on_close_) on_close_(c.code, c.reason);
  return Failed(c.code == kNoStatus
                    ? std::string("websocket: closed by the peer")
                    : "websocket: closed by the peer with code " + std::to_string(c.code));
}

tovu::Result<void> WebSocket::ReadPayload(std::uint64_t size, std::string& out) {
  // A small rest is read into the buffer with what follows it, in as few reads as can be.
  if (size < kChunk) {
    if (auto r = Fill(static_cast<std::size_t>(size)); !r) return r;
  }
  const auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(size, in_.size() - pos_));
  out.append(in_, pos_, buffered);
  pos_ += buffered;
  size -= buffered;
  // A large rest is read straight into the message, without passing through the buffer. Its
  // room grows in step with what has arrived, so a huge declared length costs nothing until its
  // bytes come; once the rest fits in two such steps, the room is exactly what the frame still
  // declares, so a large message is not copied again for its last few bytes.
  while (size > 0) {
    const std::size_t have = out.size();
    const std::uint64_t step = std::max(have, kChunk);
    if (out.capacity() == have) {
      const auto room = static_cast<std::size_t>(size <= 2 * step ? size : step);
      // Not reserve: it would round the room up to twice the old one.
      std::string bigger;
      bigger.reserve(have + room);
      bigger.append(out);
      out.swap(bigger);
    }
    tovu::Result<std::size_t> n = 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, out.capacity() - have));
    out.resize_and_overwrite(have + want, [&](char* data, std::size_t) {
      n = stream_->ReadSome({data + have, want}, read_deadline_);
      return have + (n ? *n : 0);
    });
    if (!n) return std::unexpected(n.error());
    size -= *n;
  }
  return {};
}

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

tovu::Result<void> WebSocket::WriteFrame(Opcode op, std::string_view payload,
                                         net::Clock::time_point deadline) {
  std::array<unsigned char, 4> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return tovu::Fail("websocket: no random bytes for a masking key");
  }
  std::string frame;
  EncodeFrame(op, payload, key, frame);
  auto sent = stream_->WriteAll(frame, deadline);
  // Masking hides nothing from whoever holds the key beside it: the request's token must not
  // stay in the freed frame.
  tovu::Cleanse(frame.data(), frame.size());
  return sent;
}

tovu::Result<void> WebSocket::Violated(std::string_view fault) {
  // The connection is failed either way, so a failed close frame changes nothing.
  (void)WriteFrame(Opcode::kClose, CloseBody(kProtocolError, fault), read_deadline_);
  return Failed("websocket: protocol error: " + std::string(fault));
}

tovu::Result<void> WebSocket::Failed(std::string text) {
  failure_ = text;
  return tovu::Fail(std::move(text));
}

}  // namespace wsproto
