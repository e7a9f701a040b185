#include "client/connect.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <optional>

#include "net/host.hpp"
#include "route/dial.hpp"
#include "route/tunnel.hpp"

namespace client {

namespace {

using boost::asio::ip::tcp;

tovu::Result<void> BadAddress(std::string_view address, std::string_view fault) {
  return tovu::Fail("bad endpoint address \"" + std::string(address) + "\": " + std::string(fault));
}

// Steps 1 and 2 of connecting: the route from the environment, then a TCP byte stream on
// `socket` that leads to the endpoint, directly or through the proxy's tunnel. `meanwhile`
// runs on `io` in the longest wait of the way, if it comes: the TCP connect to the endpoint,
// or the proxy's answer (which waits for the proxy's own connect to the endpoint).
tovu::Result<void> OpenStream(boost::asio::io_context& io, tcp::socket& socket,
                              const Endpoint& endpoint, const net::Environment& environment,
                              net::Clock::time_point deadline,
                              const std::function<void()>& meanwhile) {
  const auto choice = route::ChooseProxy(environment, endpoint.host, endpoint.port);
  if (!choice) return std::unexpected(choice.error());
  if (!*choice) {
    // Posted now, it is the first handler that the connect's run of `io` calls: once the name
    // is resolved and the connection asked for, while the peer's answer travels.
    boost::asio::post(io, meanwhile);
    return route::Dial(io, socket, endpoint.host, endpoint.port, deadline);
  }
  const route::Proxy& proxy = **choice;
  if (auto r = route::DialProxy(io, socket, proxy, deadline); !r) return r;
  // The negotiation starts from a handler that its run of `io` calls first: posted from the
  // handler before it, `meanwhile` comes after that start, once the request is on its way.
  boost::asio::post(io, [&io, &meanwhile] { boost::asio::post(io, meanwhile); });
  auto tunnel = route::OpenTunnel(io, socket, proxy, endpoint.host, endpoint.port, deadline);
  if (!tunnel) return std::unexpected(tunnel.error());
  // The far end is a TLS server, which says nothing before the client's hello: bytes behind
  // the proxy's answer can only be the proxy's own.
  if (!tunnel->empty()) return tovu::Fail("proxy: unexpected bytes after the proxy's answer");
  return {};
}

}  // namespace

tovu::Result<Endpoint> ParseEndpoint(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return std::unexpected(BadAddress(address, url.error().message()).error());
  auto fault = [&](std::string_view what) {
    return std::unexpected(BadAddress(address, what).error());
  };
  if (url->scheme_id() != boost::urls::scheme::wss) return fault("the scheme must be wss");
  if (url->has_userinfo()) return fault("user information is not allowed");
  if (url->has_query() || url->has_fragment()) return fault("a query or fragment is not allowed");
  if (!url->encoded_path().empty() && url->encoded_path() != "/")
    return fault("a path is not allowed");
  Endpoint endpoint;
  endpoint.host = url->host_address();
  if (endpoint.host.empty()) return fault("no host");
  endpoint.host_header = url->encoded_host();
  if (url->has_port() && !url->port().empty()) {
    // port_number() wraps values past 65535, so the digits are checked here.
    const std::string_view digits = url->port();
    const auto port = net::ParsePort(digits);
    if (!port) return fault("bad port");
    endpoint.port = *port;
    endpoint.host_header += ':';
    endpoint.host_header += digits;
  }
  return endpoint;
}

tovu::Result<std::unique_ptr<wsproto::WebSocket>> Connect(std::string_view address,
                                                          const Settings& settings) {
  const auto deadline = net::Clock::now() + settings.limits.connect;
  auto endpoint = ParseEndpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());

  // The TLS context (OpenSSL's start, reading the roots: milliseconds) is made on this thread
  // while the peer or the proxy is answering, rather than after it has.
  const tls::TrustRoots roots =
      settings.roots ? *settings.roots : tls::SystemTrustRoots(settings.environment);
  std::optional<tovu::Result<tls::Context>> context;
  const auto make_context = [&] {
    if (!context) context = tls::NewContext(roots);
  };

  // 1. Route, 2. byte stream: directly to the endpoint or through a proxy's tunnel.
  boost::asio::io_context io;
  tcp::socket socket(io);
  if (auto r = OpenStream(io, socket, *endpoint, settings.environment, deadline, make_context);
      !r) {
    return std::unexpected(r.error());
  }
  make_context();
  if (!*context) return std::unexpected(context->error());
  // 3. TLS with the endpoint's host, whatever the route, on the socket itself: Asio's part
  // ends here.
  boost::system::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return tovu::Fail("tls: " + ec.message());
  auto secure = tls::Start(fd, endpoint->host, **context, deadline);
  if (!secure) return std::unexpected(secure.error());
  // 4. The opening handshake.
  return wsproto::WebSocket::Handshake(std::move(*secure), endpoint->host_header, deadline);
}

}  // namespace client
