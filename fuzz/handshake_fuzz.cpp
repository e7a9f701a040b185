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
#include "support/fake_stream.hpp"
#include "ws/handshake.hpp"
#include "ws/websocket.hpp"

namespace fuzz {
namespace {

constexpr std::string_view kPlaceholder = "@ACCEPT@";
constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";

// The answer: the input with the accept value for the key of the client's `request` filled in.
std::string Answer(std::string_view input, std::string_view request, std::string* accept) {
  const auto at = request.find(kKeyHeader);
  FUZZ_CHECK(at != std::string_view::npos);
  const auto start = at + kKeyHeader.size();
  *accept = wsproto::AcceptValue(request.substr(start, request.find('\r', start) - start));
  std::string answer(input);
  for (auto p = answer.find(kPlaceholder); p != std::string::npos;
       p = answer.find(kPlaceholder, p + accept->size())) {
    answer.replace(p, kPlaceholder.size(), *accept);
  }
  return answer;
}

}  // namespace

int Handshake(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t chunk = TakeChunk(input);
  // The peer answers once the request has been written, with the input as its answer.
  auto wire = std::make_shared<support::Wire>();
  wire->chunk = chunk;
  std::string answer;
  std::string accept;
  wire->on_empty = [&](support::Wire& w) {
    answer = Answer(input, w.written, &accept);
    w.incoming.push_back(answer);
  };
  auto ws = wsproto::WebSocket::Handshake(std::make_unique<support::FakeStream>(wire),
                                          "status.tovu.example",
                                          net::Clock::now() + std::chrono::seconds(10));
  if (!ws) {
    const std::string& text = ws.error().text;
    FUZZ_CHECK(text == wsproto::kBadHandshake || text == "read: end of stream");
    return 0;
  }
  FUZZ_CHECK(answer.substr(0, answer.find("\r\n")).find(" 101") != std::string::npos);
  FUZZ_CHECK(answer.find(accept) != std::string::npos);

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
