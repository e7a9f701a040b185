#include "route/proxy.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/host.hpp"
#include "route/no_proxy.hpp"
#include "text/utf8.hpp"

namespace route {
namespace {

// The value's scheme, when it starts with one followed by "://"; a value without one (such as
// "proxy.example:3128", which a URI parser would read as scheme "proxy.example") has none.
std::optional<std::string_view> SchemeOf(std::string_view value) {
  const auto sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = value.substr(0, sep);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return std::nullopt;
  for (const char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return scheme;
}

std::optional<std::string> Lookup(const net::Environment& env, std::string_view upper,
                                  std::string_view lower, std::string_view& source) {
  for (const std::string_view name : {upper, lower}) {
    if (auto value = env(name); value && !value->empty()) {
      source = name;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

// Errors name the variable but never quote its value, which may hold a password.
tovu::Result<Proxy> ParseProxy(std::string_view value, std::string_view source) {
  const std::string where(source);
  const auto scheme = SchemeOf(value);
  const std::string full = scheme ? std::string(value) : "http://" + std::string(value);
  const auto parsed = boost::urls::parse_uri(full);
  // This parser takes "host:31x8" as port 31 and path "x8"; a path must start with "/".
  if (!parsed || !(parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'))) {
    return tovu::Fail("proxy: malformed address in " + where);
  }
  const boost::urls::url_view url = *parsed;

  Proxy proxy;
  const std::string name = utf8::AsciiLower(url.scheme());
  if (name == "http") {
    proxy.kind = ProxyKind::kHttp;
  } else if (name == "socks5" || name == "socks5h") {
    // Other tools write socks5h for "the proxy resolves the name", which is what this program
    // does for socks5 too: the two are the same here.
    proxy.kind = ProxyKind::kSocks5;
  } else {
    return tovu::Fail("proxy: unknown scheme: " + name);
  }

  proxy.host = url.host_address();
  if (proxy.host.empty()) return tovu::Fail("proxy: no host in " + where);

  const std::string_view port = url.port();
  if (port.empty()) {
    if (proxy.kind == ProxyKind::kSocks5) {
      return tovu::Fail("proxy: the socks5 proxy in " + where + " names no port");
    }
    proxy.port = 80;
  } else {
    const auto number = net::ParsePort(port);
    if (!number) return tovu::Fail("proxy: invalid port in " + where);
    proxy.port = *number;
  }

  if (url.has_userinfo()) {
    proxy.user = url.user();
    if (url.has_password()) proxy.password = url.password();
  }
  return proxy;
}

tovu::Result<std::optional<Proxy>> ChooseProxy(const net::Environment& env, std::string_view host,
                                               std::uint16_t port) {
  std::string_view source;
  const auto value = Lookup(env, "HTTPS_PROXY", "https_proxy", source);
  if (!value || IsLoopbackHost(host)) return std::nullopt;
  std::string_view no_proxy_source;
  const auto no_proxy = Lookup(env, "NO_PROXY", "no_proxy", no_proxy_source);
  if (no_proxy && ExemptByNoProxy(*no_proxy, host, port)) return std::nullopt;
  auto proxy = ParseProxy(*value, source);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace route
