#pragma once
// Opening a TCP connection to a host within a deadline: name resolution, then the addresses
// raced as RFC 8305 (Happy Eyeballs) does, so that a dead address family costs a fraction of
// a second rather than the whole budget.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "route/deadline.hpp"

namespace route {

/// How long an attempt has on its own before the next address is tried beside it.
inline constexpr net::Clock::duration kAttemptDelay = std::chrono::milliseconds(250);

/// Resolves `host` (a name or an IP literal) and connects `socket` to one of its addresses.
tovu::Result<void> Dial(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                        std::string_view host, std::uint16_t port, net::Clock::time_point deadline);

/// Every address of `host` for `port`, in the resolver's order, duplicates removed. "localhost"
/// and names under ".localhost" give 127.0.0.1 and then ::1, without a lookup.
tovu::Result<std::vector<boost::asio::ip::tcp::endpoint>> Resolve(std::string_view host,
                                                                  std::uint16_t port,
                                                                  net::Clock::time_point deadline);

/// `endpoints` with the two address families alternating, starting with the first one's.
std::vector<boost::asio::ip::tcp::endpoint> Interleave(
    std::span<const boost::asio::ip::tcp::endpoint> endpoints);

/// Connects `socket` to the first of `endpoints` to answer. The attempts start in order, each
/// `attempt_delay` after the previous one or as soon as it fails; the rest are dropped once one
/// succeeds. When all fail, the error of the first address (the first one tried).
tovu::Result<void> ConnectAny(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                              std::span<const boost::asio::ip::tcp::endpoint> endpoints,
                              net::Clock::time_point deadline,
                              net::Clock::duration attempt_delay = kAttemptDelay);

}  // namespace route
