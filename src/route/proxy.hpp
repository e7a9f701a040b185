#pragma once
// The proxy of a connection, as the environment names it: HTTPS_PROXY (or https_proxy) for the
// proxy, NO_PROXY (or no_proxy) for the hosts reached directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/environment.hpp"

namespace route {

/// How a proxy is asked for a tunnel.
enum class ProxyKind {
  kHttp,    ///< HTTP CONNECT.
  kSocks5,  ///< SOCKS5 (RFC 1928), with user name and password (RFC 1929).
};

/// A proxy taken from the environment.
struct Proxy {
  ProxyKind kind = ProxyKind::kHttp;
  std::string host;  ///< Host name or IP literal, without brackets.
  std::uint16_t port = 0;
  std::string user;                     ///< Percent-decoded user name; empty when none.
  std::optional<std::string> password;  ///< Percent-decoded; set when a password part (even
                                        ///< an empty one) is present.
  /// True when the value carried user information worth sending.
  bool HasCredentials() const { return !user.empty() || password.has_value(); }
};

/// Parses a proxy value "[scheme://][user[:password]@]host[:port]" taken from the variable
/// `source`. No error text holds any part of the value's user information.
tovu::Result<Proxy> ParseProxy(std::string_view value, std::string_view source);

/// The proxy through which to reach host:port, or nullopt for a direct connection.
tovu::Result<std::optional<Proxy>> ChooseProxy(const net::Environment& env, std::string_view host,
                                               std::uint16_t port);

}  // namespace route
