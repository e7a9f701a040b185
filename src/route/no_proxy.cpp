#include "route/no_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "net/host.hpp"
#include "text/utf8.hpp"

namespace route {
namespace {

using boost::asio::ip::address;

constexpr std::string_view kBlanks = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // Without this test an all-blank string would hand substr a position past the end, which throws.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry, so "::ffff:127.0.0.1" is as
// loopback as "127.0.0.1".
std::optional<address> CanonicalIp(std::string_view s) {
  const auto ip = net::ParseIp(s);
  if (!ip) return std::nullopt;
  return net::Unmapped(*ip);
}

std::vector<unsigned char> Bytes(const address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = ip.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

std::optional<unsigned> ParseNumber(std::string_view s, unsigned max) {
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The digits must fill the whole view: "8x" stops before the end and an overflowing value sets
  // ec, so both give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max) return std::nullopt;
  return n;
}

// A CIDR entry: "address/bits", the address bracketed or not when IPv6, then an optional ":port"
// after the prefix length (which holds no colon, so the split is unambiguous).
struct Cidr {
  address net;
  unsigned bits;
  std::optional<std::uint16_t> port;
};

std::optional<Cidr> ParseCidr(std::string_view entry) {
  const auto slash = entry.find('/');
  std::string_view rest = entry.substr(slash + 1);
  std::optional<std::uint16_t> port;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    port = net::ParsePort(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    rest = rest.substr(0, colon);
  }
  const auto ip = CanonicalIp(entry.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto bits = ParseNumber(rest, ip->is_v4() ? 32 : 128);
  if (!bits) return std::nullopt;
  return Cidr{*ip, *bits, port};
}

bool InRange(const address& ip, const Cidr& range) {
  if (ip.is_v4() != range.net.is_v4()) return false;
  const auto a = Bytes(ip);
  const auto b = Bytes(range.net);
  const unsigned whole = range.bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = range.bits % 8;
  // Also keeps a full-length prefix from reading past the end: /32 gives whole 4, and an IPv4
  // address has no byte 4.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Splits "host[:port]", "[v6]:port" or a bare IPv6 literal. Nullopt when the port is malformed.
struct HostPort {
  std::string_view host;
  std::optional<std::uint16_t> port;
};

std::optional<HostPort> SplitPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view after = entry.substr(close + 1);
    if (after.empty()) return HostPort{entry.substr(1, close - 1), std::nullopt};
    if (after.front() != ':') return std::nullopt;
    const auto port = net::ParsePort(after.substr(1));
    if (!port) return std::nullopt;
    return HostPort{entry.substr(1, close - 1), port};
  }
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return HostPort{entry, std::nullopt};
  if (entry.find(':', colon + 1) != std::string_view::npos) return HostPort{entry, std::nullopt};
  const auto port = net::ParsePort(entry.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{entry.substr(0, colon), port};
}

bool ValidDomain(std::string_view d) {
  if (d.empty() || d.front() == '.' || d.back() == '.') return false;
  return std::all_of(d.begin(), d.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// `entry` is trimmed and lower-cased; `host` is lower-cased without brackets.
bool EntryExempts(std::string_view entry, std::string_view host, const std::optional<address>& ip,
                  std::uint16_t port) {
  // Ranges are told apart first, because SplitPort would misread the colons of an IPv6 range.
  if (entry.find('/') != std::string_view::npos) {
    const auto range = ParseCidr(entry);
    if (!range || (range->port && *range->port != port)) return false;
    return ip && InRange(*ip, *range);
  }
  const auto split = SplitPort(entry);
  if (!split || (split->port && *split->port != port)) return false;
  const std::string_view name = split->host;
  // The port was tested above, so "*:8443" exempts every host, but on port 8443 only.
  if (name == "*") return true;
  if (const auto entry_ip = CanonicalIp(name)) return ip && *ip == *entry_ip;
  // Domains name hosts, never IP literals: "0.1" must not match "10.0.0.1".
  if (ip) return false;
  if (name.starts_with("*.") || name.starts_with('.')) {
    // The suffix keeps its dot: "*.example.com" becomes ".example.com", which matches
    // "a.example.com" but neither "example.com" nor "badexample.com".
    const std::string_view suffix = name.substr(name.front() == '*' ? 1 : 0);
    if (!ValidDomain(suffix.substr(1))) return false;
    return host.size() > suffix.size() && host.ends_with(suffix);
  }
  if (!ValidDomain(name)) return false;
  if (host == name) return true;
  // The match must begin at a label: for "b.com", host "a.b.com" has a dot at index 7 - 5 - 1 = 1,
  // while "ab.com" has "a" at index 0. The size test comes first so that the index cannot wrap
  // around.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string h = utf8::AsciiLower(net::StripBrackets(host));
  if (h == "localhost") return true;
  const auto ip = CanonicalIp(h);
  return ip && ip->is_loopback();
}

bool ExemptByNoProxy(std::string_view list, std::string_view host, std::uint16_t port) {
  const std::string h = utf8::AsciiLower(net::StripBrackets(host));
  const auto ip = CanonicalIp(h);
  const std::string lowered = utf8::AsciiLower(list);
  std::string_view rest = lowered;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = Trim(rest.substr(0, comma));
    if (!entry.empty() && EntryExempts(entry, h, ip, port)) return true;
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

}  // namespace route
