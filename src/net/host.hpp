#pragma once
// Hosts and ports as addresses, proxy values and NO_PROXY entries write them.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

/// `host` without the brackets around an IPv6 literal ("[::1]" gives "::1").
std::string_view StripBrackets(std::string_view host);

/// The address that the IP literal `host` (brackets allowed) writes; nullopt for a name.
std::optional<boost::asio::ip::address> ParseIp(std::string_view host);

/// True for "localhost" and names under ".localhost" (any case, a final dot allowed): the names
/// that RFC 6761 reserves for the loopback addresses.
bool IsLocalhost(std::string_view host);

/// `ip`, or the IPv4 address that an IPv4-mapped IPv6 address carries.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& ip);

/// A port of 1 to 65535 written in decimal digits alone (leading zeros allowed).
std::optional<std::uint16_t> ParsePort(std::string_view digits);

/// "host:port", with an IPv6 literal put in brackets.
std::string Authority(std::string_view host, std::uint16_t port);

}  // namespace net
