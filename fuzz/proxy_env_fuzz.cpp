// The proxy settings of the environment: HTTPS_PROXY values and NO_PROXY lists. Beyond not
// crashing: no error text depends on, or holds, the password of the value; a parsed proxy has a
// host and a port, and socks5h:// gives what socks5:// gives; a NO_PROXY decision ignores letter
// case, and adding entries to a list never takes an exemption away.

#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "route/no_proxy.hpp"
#include "route/proxy.hpp"

namespace fuzz {
namespace {

// Splits `input` at its first NUL byte.
std::string_view Field(std::string_view& input) {
  const auto nul = input.find('\0');
  const std::string_view field = input.substr(0, nul);
  input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  return field;
}

// The same password with characters swapped for others of the same kind (letters, digits,
// unreserved marks, sub-delimiters; percent escapes left alone): a value that parses the same
// way, but holds a different password.
std::string OtherPassword(std::string_view password) {
  static constexpr std::string_view kClasses[] = {"abcdefghijklmnopqrstuvwxyz",
                                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "0123456789",
                                                  "-._~", "!$&'()*+,;="};
  std::string other(password);
  for (std::size_t i = 0; i < other.size(); ++i) {
    if (other[i] == '%') {
      i += 2;
      continue;
    }
    for (const std::string_view set : kClasses) {
      if (const auto at = set.find(other[i]); at != std::string_view::npos) {
        other[i] = set[(at + 1) % set.size()];
        break;
      }
    }
  }
  return other;
}

// No byte that would end the user information early.
std::string Tame(std::string_view part) {
  std::string s(part);
  std::replace_if(
      s.begin(), s.end(),
      [](char c) { return std::string_view(":@/?#[]").find(c) != std::string_view::npos; }, 'x');
  return s;
}

void CheckParsed(const tovu::Result<route::Proxy>& proxy) {
  if (!proxy) {
    const std::string& text = proxy.error().text;
    FUZZ_CHECK(text.starts_with("proxy: "));
    FUZZ_CHECK(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos);
    return;
  }
  FUZZ_CHECK(!proxy->host.empty());
  FUZZ_CHECK(proxy->port != 0);
}

// A value built around a known password: "scheme://user:password@rest".
void CheckPassword(std::string_view input) {
  static constexpr std::string_view kSchemes[] = {"http", "socks5", "HTTP", "https", "socks5h", ""};
  const std::string_view scheme =
      kSchemes[input.empty() ? 0 : static_cast<unsigned char>(input[0]) % std::size(kSchemes)];
  if (!input.empty()) input.remove_prefix(1);
  const std::string user = Tame(Field(input));
  const std::string password = Tame(Field(input));
  const std::string rest(Field(input));
  const std::string head = scheme.empty() ? "" : std::string(scheme) + "://";
  const std::string value = head + user + ":" + password + "@" + rest;
  const std::string other = head + user + ":" + OtherPassword(password) + "@" + rest;

  const auto a = route::ParseProxy(value, "HTTPS_PROXY");
  const auto b = route::ParseProxy(other, "HTTPS_PROXY");
  CheckParsed(a);
  CheckParsed(b);
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) {
    // The same text for a different password: nothing of the password is in it (a password
    // that is a piece of the fixed wording, such as "PROXY", shows in both alike).
    FUZZ_CHECK(a.error().text == b.error().text);
    return;
  }
  FUZZ_CHECK(a->host == b->host && a->port == b->port && a->user == b->user);
  FUZZ_CHECK(a->kind == b->kind && a->password.has_value());
  if (scheme == "socks5") {
    // socks5h is another name of the same thing.
    const auto h = route::ParseProxy("socks5h://" + value.substr(head.size()), "HTTPS_PROXY");
    FUZZ_CHECK(h.has_value() && h->kind == a->kind && h->host == a->host && h->port == a->port &&
               h->user == a->user && h->password == a->password);
  }
}

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// "list\0host\0extra" with the port in the first two bytes.
void CheckNoProxy(std::string_view input) {
  std::uint16_t port = 443;
  if (input.size() >= 2) {
    port = static_cast<std::uint16_t>(static_cast<unsigned char>(input[0]) << 8 |
                                      static_cast<unsigned char>(input[1]));
    input.remove_prefix(2);
  }
  const std::string_view list = Field(input);
  const std::string_view host = Field(input);
  const std::string_view extra = Field(input);

  const bool exempt = route::ExemptByNoProxy(list, host, port);
  FUZZ_CHECK(route::ExemptByNoProxy(Upper(list), Upper(host), port) == exempt);
  if (exempt)
    FUZZ_CHECK(route::ExemptByNoProxy(std::string(list) + "," + std::string(extra), host, port));
  FUZZ_CHECK(route::ExemptByNoProxy("*", host, port));

  // The whole choice, as the program makes it from its environment.
  const std::string value(extra);
  const net::Environment env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return value;
    if (name == "NO_PROXY") return std::string(list);
    return std::nullopt;
  };
  const auto choice = route::ChooseProxy(env, host, port);
  if (value.empty() || route::IsLoopbackHost(host) || exempt) {
    FUZZ_CHECK(choice.has_value() && !choice->has_value());
  } else {
    const auto parsed = route::ParseProxy(value, "HTTPS_PROXY");
    FUZZ_CHECK(choice.has_value() == parsed.has_value());
    if (choice) FUZZ_CHECK(choice->has_value() && (*choice)->host == parsed->host);
  }
}

}  // namespace

int ProxyEnv(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const unsigned mode = static_cast<unsigned char>(input.front()) % 3;
  input.remove_prefix(1);
  switch (mode) {
    case 0:
      CheckParsed(route::ParseProxy(input, "HTTPS_PROXY"));
      break;
    case 1:
      CheckPassword(input);
      break;
    default:
      CheckNoProxy(input);
      break;
  }
  return 0;
}

}  // namespace fuzz
