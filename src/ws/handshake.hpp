#pragma once
// The client's side of the WebSocket opening handshake (RFC 6455 section 4.1): the request it
// sends and the test of the answer. The I/O is the connection's (ws/websocket.hpp).

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wsproto {

/// The one error of every answer that is not a valid switch to the WebSocket protocol.
inline constexpr std::string_view kBadHandshake = "websocket: bad handshake";

/// A fresh Sec-WebSocket-Key: 16 bytes of the cryptographic random source, in base64.
tovu::Result<std::string> NewHandshakeKey();

/// The Sec-WebSocket-Accept value that a server derives from `key`.
std::string AcceptValue(std::string_view key);

/// The request: GET / HTTP/1.1 with Host (`host`, as written in the address), User-Agent,
/// Connection, Sec-WebSocket-Key, Sec-WebSocket-Version and Upgrade, in that order, and nothing
/// else.
std::string HandshakeRequest(std::string_view host, std::string_view key);

/// True when `answer` switches to the WebSocket protocol for `key`: status 101, "websocket"
/// among the Upgrade tokens, "upgrade" among the Connection tokens (any letter case), and the
/// one accept value that matches the key.
bool AcceptsUpgrade(const boost::beast::http::response_header<>& answer, std::string_view key);

}  // namespace wsproto
