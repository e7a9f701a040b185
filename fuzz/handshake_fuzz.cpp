// The answer to the opening handshake, and the WebSocket stream behind it. The key is random,
// so the peer here fills in the matching accept value wherever the input holds "@ACCEPT@":
// seeds can pass the handshake and the fuzzer can explore what follows it. Beyond not crashing:
// only a 101 answer carrying the accept value opens the connection, every failure is the one
// handshake error or the end of the stream, and the first messages are made of the bytes that
// followed the answer's header.

#include <memory>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "in_memory.hpp"
#include "net/websocket.hpp"
#include "net/ws_handshake.hpp"

namespace fuzz {
namespace {

constexpr std::string_view kPlaceholder = "@ACCEPT@";
constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";

// A peer that learns the key from the request and then serves the input with the accept value
// filled in.
class HandshakePeer final : public net::ByteStream {
 public:
  HandshakePeer(std::string_view input, std::size_t chunk, std::string* answer)
      : input_(input), chunk_(chunk), answer_(answer) {}

  tovu::Result<std::size_t> ReadSome(std::span<char> buf, net::Clock::time_point t) override {
    if (!served_) {
      served_ = std::make_unique<InputStream>(*answer_, chunk_, nullptr);
    }
    return served_->ReadSome(buf, t);
  }

  tovu::Result<void> WriteAll(std::string_view bytes, net::Clock::time_point) override {
    if (served_) return {};  // frames after the handshake
    const auto at = bytes.find(kKeyHeader);
    FUZZ_CHECK(at != std::string_view::npos);
    const auto start = at + kKeyHeader.size();
    const std::string accept =
        net::AcceptValue(bytes.substr(start, bytes.find('\r', start) - start));
    *answer_ = std::string(input_);
    for (auto p = answer_->find(kPlaceholder); p != std::string::npos;
         p = answer_->find(kPlaceholder, p + accept.size())) {
      answer_->replace(p, kPlaceholder.size(), accept);
    }
    accept_ = accept;
    return {};
  }

  const std::string& accept() const { return accept_; }

 private:
  std::string_view input_;
  std::size_t chunk_;
  std::string* answer_;
  std::string accept_;
  std::unique_ptr<InputStream> served_;
};

}  // namespace

int Handshake(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t chunk = TakeChunk(input);
  std::string answer;
  auto peer = std::make_unique<HandshakePeer>(input, chunk, &answer);
  const HandshakePeer& seen = *peer;
  auto ws = net::WebSocket::Handshake(std::move(peer), "status.tovu.example",
                                      net::Clock::now() + std::chrono::seconds(10));
  if (!ws) {
    const std::string& text = ws.error().text;
    FUZZ_CHECK(text == net::kBadHandshake || text == "read: end of stream");
    return 0;
  }
  FUZZ_CHECK(answer.substr(0, answer.find("\r\n")).find(" 101") != std::string::npos);
  FUZZ_CHECK(answer.find(seen.accept()) != std::string::npos);

  const auto body = answer.find("\r\n\r\n");
  FUZZ_CHECK(body != std::string::npos);
  const std::string_view after = std::string_view(answer).substr(body + 4);
  (*ws)->SetCloseHandler([](std::uint16_t, std::string_view) {});
  std::size_t cursor = 0;
  for (int i = 0; i < 4; ++i) {
    auto message = (*ws)->ReadMessage();
    if (!message) break;
    FUZZ_CHECK(TakeSubsequence(after, &cursor, message->payload));
  }
  return 0;
}

}  // namespace fuzz

FUZZ_ENTRY(Handshake)
