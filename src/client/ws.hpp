#pragma once
// The status stream client: one exchange with the status service over one WebSocket connection.

#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "chan/channel.hpp"
#include "client/connect.hpp"
#include "protocol/request.hpp"

namespace client {

/// The producer end of the response queue.
using ResponseSender = chan::Sender<protocol::Response>;

/// A status stream.
class Client {
 public:
  virtual ~Client() = default;
  /// Sends the request, puts every decodable report on `out` until the stream ends, and closes
  /// `out` on every way out. An error only when the request could not be encoded or sent. Once
  /// the request has been written, or has failed to be, its token is wiped from `req`; nothing
  /// else of it changes.
  virtual tovu::Result<void> Run(ResponseSender out, protocol::Request& req) = 0;
};

/// Connects to the wss:// endpoint (directly or through the environment's proxy) within 45 s.
tovu::Result<std::unique_ptr<Client>> NewWebsocket(std::string_view endpoint);

/// NewWebsocket with other limits or trusted roots; the Client's Run keeps the limits.
tovu::Result<std::unique_ptr<Client>> NewWebsocket(std::string_view endpoint,
                                                   const Settings& settings);

}  // namespace client
