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

namespace net {

/// Asks `proxy`, connected on `sock`, for a tunnel to host:port, all before `deadline` (on
/// expiry the socket is closed). Gives the bytes the proxy sent behind its answer, which are
/// the first bytes from the far end and must be read before the socket's own.
tovu::Result<std::string> OpenTunnel(boost::asio::io_context& ctx,
                                     boost::asio::ip::tcp::socket& sock, const Proxy& proxy,
                                     std::string_view host, std::uint16_t port,
                                     Clock::time_point deadline);

}  // namespace net
