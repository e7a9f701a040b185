/*
 * Builds the client's upgrade request and decides whether the server's answer accepts it. One key
 * ties the steps together: the caller passes the result of NewHandshakeKey to HandshakeRequest,
 * then the same key to AcceptsUpgrade, which recomputes the expected accept value through
 * AcceptValue. The functions keep no state between calls, so a different key at the last step
 * makes a good answer fail.
 */
#include "ws/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>

#include "base/base64.hpp"

namespace wsproto {

namespace http = boost::beast::http;

namespace {

// True when one of the comma-separated tokens of any `name` line equals `token`, letter case
// ignored.
bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  auto [it, end] = fields.equal_range(name);
  for (; it != end; ++it) {
    std::string_view rest = it->value();
    // For "h2c, websocket" the first pass compares "h2c" and drops four characters; the second
    // trims the space and compares "websocket". Without a comma, substr takes the whole rest and
    // the loop ends after it.
    while (true) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (boost::beast::iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

tovu::Result<std::string> NewHandshakeKey() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return tovu::Fail("websocket: no random bytes for the handshake key");
  }
  return tovu::Base64({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string AcceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string input = std::string(key) + std::string(kGuid);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    return {};  // matches no answer, so the handshake fails
  }
  // Only the first `size` bytes are the digest, 20 for SHA-1, which encode to 28 characters; the
  // rest of the array is padding.
  return tovu::Base64({reinterpret_cast<const char*>(digest.data()), size});
}

std::string HandshakeRequest(std::string_view host, std::string_view key) {
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "tovu-status/" TOVU_VERSION);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::upgrade, "websocket");
  // Beast's serializer rather than its operator<<, which would go through std::ostream and so
  // link the whole of the standard library's locale support into the program.
  http::request_serializer<http::empty_body> serializer{req};
  std::string out;
  boost::beast::error_code ec;
  while (!ec && !serializer.is_done()) {
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      out += boost::beast::buffers_to_string(buffers);
      // The serializer advances only by what is consumed; without this call, next would offer the
      // same bytes again and the loop would not end.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

bool AcceptsUpgrade(const http::response_header<>& answer, std::string_view key) {
  if (answer.result_int() != 101) return false;
  if (!HasToken(answer, http::field::upgrade, "websocket")) return false;
  if (!HasToken(answer, http::field::connection, "upgrade")) return false;
  // Indexing by field name yields just the first match, so a repeated accept line has to be
  // refused here.
  if (answer.count(http::field::sec_websocket_accept) != 1) return false;
  const std::string expected = AcceptValue(key);
  // An empty `expected` means the digest failed, and would otherwise equal an accept line with an
  // empty value.
  return !expected.empty() && answer[http::field::sec_websocket_accept] == expected;
}

}  // namespace wsproto
