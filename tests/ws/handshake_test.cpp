/*
 * Checks the pieces of the WebSocket opening handshake without a connection: making the client's
 * key, deriving the accept value from it, writing the request and judging the server's answer. The
 * last test ties them together by offering AcceptsUpgrade parsed answer headers along with the key
 * they must match. The same sample key serves wherever the result has to be predictable.
 */
#include "ws/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace {
namespace handshake_test {

namespace http = boost::beast::http;

// The text must include the blank line that ends a header, or the parser reports an error. The
// header is returned by value, so it outlives the parser. EXPECT is used because ASSERT needs a
// function returning void.
http::response_header<> Parse(const std::string& text) {
  http::response_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text), ec);
  EXPECT_FALSE(ec) << text;
  return parser.get().base();
}

// Base64 turns 16 bytes into 6 groups of 4 characters, 24 in all, and the last group carries one
// byte and two pads.
TEST(OpeningHandshakeKey, SixteenRandomBytesInBase64) {
  auto a = wsproto::NewHandshakeKey();
  auto b = wsproto::NewHandshakeKey();
  // Making a key can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 24u);
  unsigned char raw[24];
  // EVP_DecodeBlock counts the pads as bytes, and returns a negative number for text that is not
  // Base64.
  const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a->data()), 24);
  EXPECT_EQ(n, 18);  // 16 bytes and the two pad positions
  EXPECT_EQ(a->substr(22), "==");
}

TEST(OpeningHandshakeAccept, ExampleOfRfc6455) {
  EXPECT_EQ(wsproto::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The whole text is compared, so the order of the fields and the closing blank line count.
// TOVU_VERSION has to be a string literal to join its neighbours.
TEST(OpeningHandshakeRequest, ExactLinesInOrder) {
  EXPECT_EQ(wsproto::HandshakeRequest("status.example:8443", "dGhlIHNhbXBsZSBub25jZQ=="),
            "GET / HTTP/1.1\r\n"
            "Host: status.example:8443\r\n"
            "User-Agent: tovu-status/" TOVU_VERSION
            "\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

TEST(OpeningHandshakeAnswer, AcceptedAndRefused) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    std::string head;
    bool ok;
  };
  // Acceptance takes status 101, an Upgrade list with websocket, a Connection list with upgrade,
  // and exactly one matching accept field. Tokens match whole and without regard to case, so
  // websockets and Upgrade-Insecure fail. Lists may be spread over repeated fields, but a repeated
  // accept field is refused even when both values are right.
  const std::vector<Case> cases = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept,
       true},
      {"HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n" + accept,
       true},
      {"HTTP/1.1 101 OK\r\nUpgrade: h2c, websocket\r\nConnection: x\r\nConnection: upgrade\r\n" +
           accept,
       true},
      {"HTTP/1.1 101 OK\r\nUpgrade:websocket \r\nConnection:\tUpgrade\t\r\n" + accept, true},
      {"HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept, false},
      {"HTTP/1.1 301 Moved\r\nLocation: wss://x/\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           accept,
       false},
      {"HTTP/1.1 302 Found\r\nLocation: wss://elsewhere.test/\r\n", false},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\n" + accept, false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websockets\r\nConnection: Upgrade\r\n" + accept, false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n" + accept, false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade-Insecure\r\n" + accept, false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo\r\n",
       false},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + accept + accept, false},
  };
  for (const auto& c : cases) {
    // The rows leave out the blank line that ends the header; it is added here.
    EXPECT_EQ(wsproto::AcceptsUpgrade(Parse(c.head + "\r\n"), key), c.ok) << c.head;
  }
}

}  // namespace handshake_test
}  // namespace
