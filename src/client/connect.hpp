#pragma once
// Connecting to the status service: the address, then the pipeline route -> byte stream -> TLS
// -> opening handshake, all within one deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/clock.hpp"
#include "net/environment.hpp"
#include "route/proxy.hpp"
#include "tls/tls.hpp"
#include "ws/websocket.hpp"

namespace client {

/// The parts of a wss:// address that connecting uses.
struct Endpoint {
  std::string host{};  ///< Name or IP literal, brackets removed: resolved, sent as SNI, checked.
  std::uint16_t port = 443;   ///< The port written in the address, else 443.
  std::string host_header{};  ///< Host and port as written in the address, for the Host line.
};

/// Splits a "wss://host[:port][/]" address; anything else is an error naming the fault.
tovu::Result<Endpoint> ParseEndpoint(std::string_view address);

/// The time limits of a connection. The defaults are the product's; tests shorten them.
struct Limits {
  net::Clock::duration connect = std::chrono::seconds(45);  ///< All of connecting.
  net::Clock::duration write = std::chrono::seconds(60);    ///< Sending the request.
  net::Clock::duration read = std::chrono::seconds(240);    ///< Each read, from just before it.
};

struct Settings {
  Limits limits{};
  /// Trusted roots; nullopt: tls::SystemTrustRoots(environment).
  std::optional<tls::TrustRoots> roots{};
  /// Where HTTPS_PROXY, NO_PROXY, SSL_CERT_FILE and SSL_CERT_DIR are read, once, when
  /// connecting: the process's own.
  net::Environment environment = net::ProcessEnvironment;
};

/// Opens a WebSocket connection to `address` within `settings.limits.connect`.
tovu::Result<std::unique_ptr<wsproto::WebSocket>> Connect(std::string_view address,
                                                          const Settings& settings);

}  // namespace client
