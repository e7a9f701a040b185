#include "route/no_proxy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "support/names.hpp"

namespace {
namespace no_proxy_test {

TEST(NoProxy, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.3.4", "::1", "[::1]",
                           "::ffff:127.0.0.2", "[0:0:0:0:0:0:0:1]"}) {
    EXPECT_TRUE(route::IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"status.tovu.example", "localhost.tovu.example", "128.0.0.1", "::2",
                           "10.0.0.1", "localhost6", ""}) {
    EXPECT_FALSE(route::IsLoopbackHost(host)) << host;
  }
}

struct Case {
  const char* list;
  const char* host;
  int port;
  bool exempt;
};

// Readable, stable test names.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "NO_PROXY=\"" << c.list << "\" " << c.host << ":" << c.port
      << (c.exempt ? " direct" : " proxied");
}

class NoProxyTable : public testing::TestWithParam<Case> {};

TEST_P(NoProxyTable, Exempts) {
  const Case& c = GetParam();
  EXPECT_EQ(route::ExemptByNoProxy(c.list, c.host, static_cast<std::uint16_t>(c.port)), c.exempt)
      << "NO_PROXY=\"" << c.list << "\" host " << c.host << " port " << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NoProxyTable,
    testing::Values(
        // Empty lists and blank entries exempt nothing.
        Case{"", "status.tovu.example", 443, false},
        Case{" , ,", "status.tovu.example", 443, false},
        // A lone star exempts everything; a star inside a list too.
        Case{"*", "status.tovu.example", 443, true}, Case{"other.example, *", "a.b", 443, true},
        Case{" * ", "10.1.2.3", 443, true},
        // Domains: the name and every host below it, but not a mere string suffix.
        Case{"tovu.example", "tovu.example", 443, true},
        Case{"tovu.example", "status.tovu.example", 443, true},
        Case{"tovu.example", "a.b.tovu.example", 443, true},
        Case{"tovu.example", "bigtovu.example", 443, false},
        Case{"status.tovu.example", "tovu.example", 443, false},
        // Leading "." or "*.": only the hosts below.
        Case{".tovu.example", "status.tovu.example", 443, true},
        Case{".tovu.example", "tovu.example", 443, false},
        Case{"*.tovu.example", "status.tovu.example", 443, true},
        Case{"*.tovu.example", "tovu.example", 443, false},
        Case{"*.tovu.example", "bigtovu.example", 443, false},
        // Trimmed, case-insensitive, any position in the list.
        Case{"  other.example ,\tTOVU.Example  ", "Status.tovu.EXAMPLE", 443, true},
        // Ports: must equal the endpoint's port when given.
        Case{"tovu.example:443", "status.tovu.example", 443, true},
        Case{"tovu.example:8443", "status.tovu.example", 443, false},
        Case{".tovu.example:443", "status.tovu.example", 443, true},
        Case{"*:443", "status.tovu.example", 443, true},
        Case{"*:80", "status.tovu.example", 443, false},
        // IP literals: exact match only, v6 with or without brackets, with ports.
        Case{"192.0.2.7", "192.0.2.7", 443, true}, Case{"192.0.2.7", "192.0.2.8", 443, false},
        Case{"192.0.2.7:443", "192.0.2.7", 443, true},
        Case{"192.0.2.7:80", "192.0.2.7", 443, false},
        Case{"2001:db8::1", "2001:db8::1", 443, true},
        Case{"2001:db8::1", "[2001:db8::1]", 443, true},
        Case{"[2001:db8::1]", "2001:db8::1", 443, true},
        Case{"[2001:DB8:0::1]:443", "[2001:db8::1]", 443, true},
        Case{"[2001:db8::1]:80", "2001:db8::1", 443, false},
        Case{"2001:db8::1", "2001:db8::2", 443, false},
        // An IP entry never matches a host name, nor a domain entry an IP literal.
        Case{"192.0.2.7", "status.tovu.example", 443, false},
        Case{"0.2.7", "192.0.2.7", 443, false},
        // CIDR ranges exempt IP literals inside them, never names.
        Case{"192.0.2.0/24", "192.0.2.200", 443, true},
        Case{"192.0.2.0/24", "192.0.3.1", 443, false},
        Case{"192.0.2.128/25", "192.0.2.127", 443, false},
        Case{"192.0.2.128/25", "192.0.2.129", 443, true},
        Case{"10.0.0.0/8", "10.200.1.1", 443, true}, Case{"0.0.0.0/0", "203.0.113.9", 443, true},
        Case{"192.0.2.0/24", "status.tovu.example", 443, false},
        Case{"2001:db8::/32", "[2001:db8:ffff::5]", 443, true},
        Case{"2001:db8::/32", "2001:db9::5", 443, false},
        Case{"[2001:db8::]/32", "2001:db8::5", 443, true},
        Case{"2001:db8::/33", "2001:db8:8000::1", 443, false},
        Case{"192.0.2.0/24:443", "192.0.2.1", 443, true},
        Case{"192.0.2.0/24:80", "192.0.2.1", 443, false},
        Case{"192.0.2.0/24", "::ffff:192.0.2.9", 443, true},
        Case{"192.0.2.0/24", "2001:db8::1", 443, false},
        // Malformed entries are skipped, and the rest of the list still counts.
        Case{"192.0.2.0/33", "192.0.2.1", 443, false}, Case{"192.0.2.0/x", "192.0.2.1", 443, false},
        Case{"999.0.0.0/8", "192.0.2.1", 443, false}, Case{"/8", "192.0.2.1", 443, false},
        Case{"tovu.example:", "status.tovu.example", 443, false},
        Case{"tovu.example:0", "status.tovu.example", 443, false},
        Case{"tovu.example:99999", "status.tovu.example", 443, false},
        Case{"tovu.example:https", "status.tovu.example", 443, false},
        Case{"[2001:db8::1", "2001:db8::1", 443, false},
        Case{"*.", "status.tovu.example", 443, false}, Case{".", "status.tovu.example", 443, false},
        Case{"t*vu.example", "tovu.example", 443, false},
        Case{"tovu example", "tovu example", 443, false},
        Case{"192.0.2.0/33, bad:port:x, tovu.example", "status.tovu.example", 443, true}),
    support::PrintedName());

}  // namespace no_proxy_test
}  // namespace
