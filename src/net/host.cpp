/*
 * Converts hosts and ports between their written form and values that can be compared. The
 * functions share no state; IP parsing goes through the bracket stripping, so "[::1]" and "::1"
 * give the same address.
 */
#include "net/host.hpp"

#include <cctype>

namespace net {

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<boost::asio::ip::address> ParseIp(std::string_view host) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(StripBrackets(host), ec);
  if (ec) return std::nullopt;
  return ip;
}

bool IsLocalhost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size()) return false;
  const std::string_view tail = host.substr(host.size() - kName.size());
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kName[i]) return false;
  }
  // The suffix must be the whole name or follow a dot: "a.localhost" passes, "notlocalhost" does
  // not.
  return host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.';
}

boost::asio::ip::address Unmapped(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so `value` never exceeds 655359 and cannot overflow, however long
    // the input.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string Authority(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // A colon marks an IPv6 literal: "::1" with port 443 gives "[::1]:443", while a host already in
  // brackets keeps its single pair.
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace net
