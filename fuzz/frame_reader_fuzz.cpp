// The frame codec and the frame reader against bytes as the service might send them. Beyond not
// crashing: the codec's headers lie within the bytes and keep the limits of RFC 6455, a frame it
// encodes decodes to the same payload; every message the reader returns is made of received
// bytes in the order received, a failed read stays failed, the close handling runs only inside
// the read that then fails, and what the client writes back is well-formed masked frames: pongs
// of at most 125 bytes and, only last, one close frame, which is always a protocol error.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz.hpp"
#include "in_memory.hpp"
#include "support/client_frames.hpp"
#include "support/fake_stream.hpp"
#include "ws/frame.hpp"
#include "ws/websocket.hpp"

namespace fuzz {

namespace {

// The codec alone: walks the frames of `input` until one is cut or breaks the protocol.
void WalkFrames(std::string_view input) {
  bool in_message = false;
  while (true) {
    const auto parsed = wsproto::ParseFrameHeader(input, in_message);
    if (const auto* more = std::get_if<wsproto::NeedMore>(&parsed)) {
      FUZZ_CHECK(more->bytes > input.size());
      FUZZ_CHECK(more->bytes == 2 || more->bytes == 4 || more->bytes == 10);
      return;
    }
    if (const auto* bad = std::get_if<wsproto::Violation>(&parsed)) {
      FUZZ_CHECK(!bad->fault.empty() && bad->fault.size() <= 123);
      return;
    }
    const auto& h = std::get<wsproto::FrameHeader>(parsed);
    FUZZ_CHECK(h.size == 2 || h.size == 4 || h.size == 10);
    FUZZ_CHECK(h.size <= input.size());
    FUZZ_CHECK(h.payload >> 63 == 0);
    if (wsproto::IsControl(h.opcode)) {
      FUZZ_CHECK(h.fin && h.payload <= 125 && h.size == 2);
      if (h.opcode == wsproto::Opcode::kClose && h.payload <= input.size() - h.size) {
        const auto close = wsproto::ParseClose(input.substr(h.size, h.payload));
        if (const auto* c = std::get_if<wsproto::Close>(&close)) {
          FUZZ_CHECK(c->code == wsproto::kNoStatus || wsproto::ValidCloseCode(c->code));
        }
      }
    } else {
      FUZZ_CHECK((h.opcode == wsproto::Opcode::kContinuation) == in_message);
      in_message = !h.fin;
    }
    if (h.payload > input.size() - h.size) return;
    input.remove_prefix(h.size + static_cast<std::size_t>(h.payload));
  }
}

// Encodes `payload` as a client frame and reads it back: with the mask bit cleared, the codec
// must find the same length, and unmasking must give the payload back.
void RoundTrip(std::string_view payload) {
  const std::array<unsigned char, 4> key{0x5a, 0x01, 0xff, 0x80};
  std::string frame;
  wsproto::EncodeFrame(wsproto::Opcode::kBinary, payload, key, frame);
  FUZZ_CHECK((static_cast<unsigned char>(frame[1]) & 0x80) != 0);
  frame[1] = static_cast<char>(frame[1] & 0x7F);
  const auto parsed = wsproto::ParseFrameHeader(frame, false);
  const auto* h = std::get_if<wsproto::FrameHeader>(&parsed);
  FUZZ_CHECK(h != nullptr && h->fin && h->opcode == wsproto::Opcode::kBinary);
  FUZZ_CHECK(h->payload == payload.size() && h->size + 4 + payload.size() == frame.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    FUZZ_CHECK((frame[h->size + 4 + i] ^ static_cast<char>(key[i % 4])) == payload[i]);
  }
}

}  // namespace

int FrameReader(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size and whether a close handler is installed.
  const bool own_close = input.empty() || (static_cast<unsigned char>(input.front()) & 0x80) == 0;
  std::size_t chunk = input.empty() ? 1 : (static_cast<unsigned char>(input.front()) & 0x7F) + 1u;
  if (!input.empty()) input.remove_prefix(1);
  WalkFrames(input);
  RoundTrip(input);

  auto stream = std::make_unique<support::FakeStream>(std::string(input), chunk);
  const std::string& written = stream->wire().written;
  wsproto::WebSocket ws(std::move(stream), "");
  int closes = 0;
  if (own_close) {
    ws.SetCloseHandler([&closes](std::uint16_t code, std::string_view) {
      ++closes;
      FUZZ_CHECK(code == wsproto::kNoStatus || (code >= 1000 && code <= 4999));
    });
  }

  std::size_t cursor = 0;
  std::size_t messages = 0;
  for (;;) {
    const int closes_before = closes;
    auto message = ws.ReadMessage();
    if (!message) {
      FUZZ_CHECK(closes <= 1);
      FUZZ_CHECK(!message.error().text.empty());
      FUZZ_CHECK(message.error().text.find('\n') == std::string::npos);
      break;
    }
    FUZZ_CHECK(closes == closes_before);
    FUZZ_CHECK(message->type == wsproto::Opcode::kText ||
               message->type == wsproto::Opcode::kBinary);
    FUZZ_CHECK(TakeSubsequence(input, &cursor, message->payload));
    ++messages;
    FUZZ_CHECK(messages * 2 <= input.size());
  }

  // Once failed, the connection stays failed and sends nothing more.
  const std::size_t written_before = written.size();
  FUZZ_CHECK(!ws.ReadMessage());
  FUZZ_CHECK(written.size() == written_before);

  // Whole frames only, each final, masked and with no reserved bit, as a client must send them.
  std::string_view cut;
  const auto frames = support::SplitFrames(written, &cut);
  FUZZ_CHECK(cut.empty());
  std::size_t pong_cursor = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const support::ClientFrame& f = frames[i];
    FUZZ_CHECK(f.fin && f.masked && f.rsv == 0);
    if (f.opcode == 0xA) {
      FUZZ_CHECK(f.payload.size() <= 125);
      FUZZ_CHECK(TakeSubsequence(input, &pong_cursor, f.payload));
      continue;
    }
    FUZZ_CHECK(f.opcode == 0x8);
    FUZZ_CHECK(i + 1 == frames.size());
    FUZZ_CHECK(f.payload.size() != 1 && f.payload.size() <= 125);
    // A well-formed close is never answered; a close we send is a protocol error.
    FUZZ_CHECK(closes == 0);
    FUZZ_CHECK(f.payload.size() >= 2 && f.payload[0] == '\x03' && f.payload[1] == '\xEA');
  }
  return 0;
}

}  // namespace fuzz
