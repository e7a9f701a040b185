#include "route/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "support/names.hpp"

namespace {
namespace proxy_test {

using route::ProxyKind;
using testing::HasSubstr;
using testing::Not;

struct Parsed {
  const char* value;
  ProxyKind kind;
  const char* host;
  int port;
  const char* user;
  std::optional<std::string> password;
};

void PrintTo(const Parsed& p, std::ostream* os) { *os << p.value; }

class ProxyValue : public testing::TestWithParam<Parsed> {};

TEST_P(ProxyValue, Parses) {
  const Parsed& want = GetParam();
  const auto got = route::ParseProxy(want.value, "HTTPS_PROXY");
  ASSERT_TRUE(got) << want.value << ": " << got.error().text;
  EXPECT_EQ(got->kind, want.kind) << want.value;
  EXPECT_EQ(got->host, want.host) << want.value;
  EXPECT_EQ(got->port, want.port) << want.value;
  EXPECT_EQ(got->user, want.user) << want.value;
  EXPECT_EQ(got->password, want.password) << want.value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProxyValue,
    testing::Values(
        Parsed{"proxy.example:3128", ProxyKind::kHttp, "proxy.example", 3128, "", std::nullopt},
        Parsed{"proxy.example", ProxyKind::kHttp, "proxy.example", 80, "", std::nullopt},
        Parsed{"http://proxy.example", ProxyKind::kHttp, "proxy.example", 80, "", std::nullopt},
        Parsed{"HTTP://Proxy.example:8080/", ProxyKind::kHttp, "Proxy.example", 8080, "",
               std::nullopt},
        Parsed{"http://192.0.2.1:3128", ProxyKind::kHttp, "192.0.2.1", 3128, "", std::nullopt},
        Parsed{"http://[2001:db8::1]:3128", ProxyKind::kHttp, "2001:db8::1", 3128, "",
               std::nullopt},
        Parsed{"[2001:db8::1]", ProxyKind::kHttp, "2001:db8::1", 80, "", std::nullopt},
        Parsed{"socks5://proxy.example:1080", ProxyKind::kSocks5, "proxy.example", 1080, "",
               std::nullopt},
        Parsed{"SOCKS5://u:p@proxy.example:1080", ProxyKind::kSocks5, "proxy.example", 1080, "u",
               "p"},
        // socks5h, "the proxy resolves the name", is what socks5 does here.
        Parsed{"socks5h://proxy.example:1080", ProxyKind::kSocks5, "proxy.example", 1080, "",
               std::nullopt},
        Parsed{"SOCKS5H://u:p@proxy.example:1080", ProxyKind::kSocks5, "proxy.example", 1080, "u",
               "p"},
        // User information: percent-decoded; a password part counts even when empty.
        Parsed{"http://jane%40corp:p%3As%2Fs%25@proxy.example:3128", ProxyKind::kHttp,
               "proxy.example", 3128, "jane@corp", "p:s/s%"},
        Parsed{"jane:secret@proxy.example:3128", ProxyKind::kHttp, "proxy.example", 3128, "jane",
               "secret"},
        Parsed{"http://jane:@proxy.example", ProxyKind::kHttp, "proxy.example", 80, "jane", ""},
        Parsed{"http://jane@proxy.example", ProxyKind::kHttp, "proxy.example", 80, "jane",
               std::nullopt},
        Parsed{"http://:@proxy.example", ProxyKind::kHttp, "proxy.example", 80, "", ""}),
    support::PrintedName());

struct Bad {
  const char* value;
  const char* error;
};

void PrintTo(const Bad& b, std::ostream* os) { *os << b.value; }

class ProxyValueError : public testing::TestWithParam<Bad> {};

TEST_P(ProxyValueError, FailsWithAClearLine) {
  const auto got = route::ParseProxy(GetParam().value, "https_proxy");
  ASSERT_FALSE(got) << GetParam().value;
  EXPECT_EQ(got.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ProxyValueError,
    testing::Values(
        Bad{"https://proxy.example:3128", "proxy: unknown scheme: https"},
        Bad{"HTTPS://u:pw@proxy.example", "proxy: unknown scheme: https"},
        Bad{"socks4://proxy.example:1080", "proxy: unknown scheme: socks4"},
        Bad{"socks5h://proxy.example", "proxy: the socks5 proxy in https_proxy names no port"},
        Bad{"ftp://proxy.example", "proxy: unknown scheme: ftp"},
        Bad{"socks5://proxy.example", "proxy: the socks5 proxy in https_proxy names no port"},
        Bad{"socks5://proxy.example:", "proxy: the socks5 proxy in https_proxy names no port"},
        Bad{"http://proxy.example:0", "proxy: invalid port in https_proxy"},
        Bad{"http://proxy.example:65536", "proxy: invalid port in https_proxy"},
        Bad{"http://:3128", "proxy: no host in https_proxy"},
        Bad{"http://proxy.example:31x8", "proxy: malformed address in https_proxy"},
        Bad{"http://proxy example", "proxy: malformed address in https_proxy"}),
    support::PrintedName());

// Every failing value carries the same password, in plain and percent-encoded form: no error
// may show it, nor the user name beside it.
TEST(ProxyValueSecret, NoErrorShowsTheUserInformation) {
  for (const char* value : {
           "https://agent007:Hunter%3A2@proxy.example:3128",
           "ftp://agent007:Hunter%3A2@proxy.example",
           "socks5://agent007:Hunter%3A2@proxy.example",
           "http://agent007:Hunter%3A2@proxy.example:99999",
           "http://agent007:Hunter%3A2@proxy.example:31x8",
           "http://agent007:Hunter%3A2@",
           "agent007:Hunter%3A2@proxy example",
       }) {
    const auto got = route::ParseProxy(value, "HTTPS_PROXY");
    ASSERT_FALSE(got) << "no error for a value with user information";
    for (const char* secret : {"Hunter", "agent007", "%3A2", ":2"}) {
      EXPECT_THAT(got.error().text, Not(HasSubstr(secret)));
    }
  }
}

using Env = std::map<std::string, std::string>;

net::Environment Lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct Route {
  Env env;
  const char* host;
  int port;
  const char* proxy;  // host:port of the chosen proxy, or nullptr for a direct connection
};

void PrintTo(const Route& r, std::ostream* os) {
  for (const auto& [name, value] : r.env) *os << name << "=\"" << value << "\" ";
  *os << r.host << ":" << r.port << " via " << (r.proxy ? r.proxy : "none");
}

class ProxyRoute : public testing::TestWithParam<Route> {};

TEST_P(ProxyRoute, Chooses) {
  const Route& r = GetParam();
  const auto got = route::ChooseProxy(Lookup(r.env), r.host, static_cast<std::uint16_t>(r.port));
  ASSERT_TRUE(got) << got.error().text;
  if (r.proxy == nullptr) {
    EXPECT_FALSE(got->has_value()) << "proxied to " << (*got)->host << " for " << r.host;
  } else {
    ASSERT_TRUE(got->has_value()) << "direct for " << r.host;
    EXPECT_EQ((*got)->host + ":" + std::to_string((*got)->port), r.proxy) << r.host;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environment, ProxyRoute,
    testing::Values(
        // No proxy named: direct.
        Route{{}, "status.tovu.example", 443, nullptr},
        Route{{{"HTTPS_PROXY", ""}, {"https_proxy", ""}}, "status.tovu.example", 443, nullptr},
        Route{{{"HTTP_PROXY", "p.example:1"}, {"ALL_PROXY", "p.example:2"}},
              "status.tovu.example",
              443,
              nullptr},
        // The upper-case variable first; the lower-case one when it is unset or empty.
        Route{{{"HTTPS_PROXY", "upper.example:1"}, {"https_proxy", "lower.example:2"}},
              "status.tovu.example",
              443,
              "upper.example:1"},
        Route{{{"https_proxy", "lower.example:2"}}, "status.tovu.example", 443, "lower.example:2"},
        Route{{{"HTTPS_PROXY", ""}, {"https_proxy", "lower.example:2"}},
              "status.tovu.example",
              443,
              "lower.example:2"},
        // Loopback is always direct, whatever NO_PROXY says.
        Route{{{"HTTPS_PROXY", "p.example:3128"}}, "localhost", 443, nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}}, "127.0.0.1", 443, nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}}, "127.8.9.10", 443, nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}}, "::1", 443, nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}}, "[::1]", 443, nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "other.example"}},
              "localhost",
              443,
              nullptr},
        // NO_PROXY, else no_proxy when that is unset or empty.
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "tovu.example"}},
              "status.tovu.example",
              443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"no_proxy", "tovu.example"}},
              "status.tovu.example",
              443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", ""}, {"no_proxy", "tovu.example"}},
              "status.tovu.example",
              443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"},
               {"NO_PROXY", "other.example"},
               {"no_proxy", "tovu.example"}},
              "status.tovu.example",
              443,
              "p.example:3128"},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "*"}},
              "status.tovu.example",
              443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "tovu.example:8443"}},
              "status.tovu.example",
              443,
              "p.example:3128"},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "tovu.example:8443"}},
              "status.tovu.example",
              8443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "192.0.2.0/24"}},
              "192.0.2.5",
              443,
              nullptr},
        Route{{{"HTTPS_PROXY", "p.example:3128"}, {"NO_PROXY", "192.0.2.0/24"}},
              "192.0.3.5",
              443,
              "p.example:3128"},
        // A proxy that is never used cannot fail the connection.
        Route{{{"HTTPS_PROXY", "https://p.example"}}, "localhost", 443, nullptr},
        Route{{{"HTTPS_PROXY", "https://p.example"}, {"NO_PROXY", "*"}},
              "status.tovu.example",
              443,
              nullptr}),
    support::PrintedName());

TEST(ProxyRouteError, UnusableValueFailsTheConnection) {
  const auto got = route::ChooseProxy(Lookup({{"HTTPS_PROXY", "https://proxy.example"}}),
                                      "status.tovu.example", 443);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "proxy: unknown scheme: https");

  const auto lower = route::ChooseProxy(Lookup({{"https_proxy", "socks5://proxy.example"}}),
                                        "status.tovu.example", 443);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().text, "proxy: the socks5 proxy in https_proxy names no port");
}

}  // namespace proxy_test
}  // namespace
