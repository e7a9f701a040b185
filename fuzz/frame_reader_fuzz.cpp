// The frame reader against bytes as the service might send them. Beyond not crashing: every
// message returned is made of received bytes in the order received, a failed read stays failed,
// the close handling runs only inside the read that then fails, and what the client writes back
// is well-formed masked frames: pongs of at most 125 bytes and, only last, one close frame.

#include <memory>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "in_memory.hpp"
#include "net/websocket.hpp"
#include "support/client_frames.hpp"
#include "support/fake_stream.hpp"

namespace fuzz {
int FrameReader(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks the read size and whether the program's close handling is installed
  // (the default one echoes the close frame instead).
  const bool own_close = input.empty() || (static_cast<unsigned char>(input.front()) & 0x80) == 0;
  std::size_t chunk = input.empty() ? 1 : (static_cast<unsigned char>(input.front()) & 0x7F) + 1u;
  if (!input.empty()) input.remove_prefix(1);

  auto stream = std::make_unique<support::FakeStream>(std::string(input), chunk);
  const std::string& written = stream->wire().written;
  net::WebSocket ws(std::move(stream), "");
  int closes = 0;
  if (own_close) {
    ws.SetCloseHandler([&closes](std::uint16_t code, std::string_view) {
      ++closes;
      FUZZ_CHECK(code == net::kNoStatus || (code >= 1000 && code <= 4999));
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
    FUZZ_CHECK(message->type == net::Opcode::kText || message->type == net::Opcode::kBinary);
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
    // Our own handling never answers a well-formed close; a close we send is a protocol error.
    if (own_close) {
      FUZZ_CHECK(closes == 0);
      FUZZ_CHECK(f.payload.size() >= 2 && f.payload[0] == '\x03' && f.payload[1] == '\xEA');
    }
  }
  return 0;
}

}  // namespace fuzz
