#pragma once
// A tunnel through a proxy: HTTP CONNECT or SOCKS5, over a TCP connection already made to it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "route/deadline.hpp"
#include "route/proxy.hpp"

namespace route {

/// "proxy host:port", as failures to reach `proxy` begin; never its credentials.
std::string ProxyName(const Proxy& proxy);

/// Dial (route/dial.hpp) to `proxy`; a failure begins with ProxyName.
tovu::Result<void> DialProxy(boost::asio::io_context& io, boost::asio::ip::tcp::socket& sock,
                             const Proxy& proxy, net::Clock::time_point deadline);

/// Asks `proxy`, connected on `sock`, for a tunnel to host:port, all before `deadline` (on
/// expiry the socket is closed). Failures of the connection (closed, reset, timed out) begin
/// with ProxyName; refusals and answers out of protocol with "proxy: " or are the proxy's own
/// reason phrase. Gives the bytes behind the proxy's answer that had arrived when
/// it was read: the rest of the last read that took a CONNECT answer, what waited in the socket
/// behind a SOCKS5 reply. The caller judges them: a TLS server says nothing before the client's
/// hello, so client/connect.cpp refuses a tunnel that brought any.
tovu::Result<std::string> OpenTunnel(boost::asio::io_context& ctx,
                                     boost::asio::ip::tcp::socket& sock, const Proxy& proxy,
                                     std::string_view host, std::uint16_t port,
                                     net::Clock::time_point deadline);

}  // namespace route
