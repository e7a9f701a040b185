/*
 * Checks the host and port text helpers through tables of inputs with expected results. The rows
 * share no state, and a failed EXPECT prints its input and lets the remaining rows run.
 */
#include "net/host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace host_test {

TEST(HostPort, Ports) {
  const struct {
    std::string text;
    // An empty optional means the text is refused: 0 and 65536 lie just outside the accepted
    // range, while "00080" still gives 80.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"443", 443},
      {"1", 1},
      {"65535", 65535},
      {"00080", 80},
      {"0", {}},
      {"65536", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"+80", {}},
      {"-1", {}},
      {"8o", {}},
      {" 80", {}},
      {"80 ", {}},
      {"0x50", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(net::ParsePort(c.text), c.port) << c.text;
}

TEST(HostPort, IpLiteralsAndBrackets) {
  const struct {
    std::string host;
    std::optional<std::string> ip;  // as Boost writes it back; nullopt for a name
    // Brackets come off only as a pair, address or not: "[status]" becomes "status", but the
    // unclosed "[::1" stays as it is.
    std::string bare;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {"[::1]", "::1", "::1"},
      {"[::ffff:10.0.0.1]", "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"status.tovu.example", std::nullopt, "status.tovu.example"},
      {"[status]", std::nullopt, "status"},
      {"[::1", std::nullopt, "[::1"},
      {"1.2.3", std::nullopt, "1.2.3"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto ip = net::ParseIp(c.host);
    EXPECT_EQ(ip ? std::optional(ip->to_string()) : std::nullopt, c.ip) << c.host;
    EXPECT_EQ(net::StripBrackets(c.host), c.bare) << c.host;
  }
  // Only an IPv4-mapped address changes family; "::1" comes back as IPv6.
  EXPECT_EQ(net::Unmapped(*net::ParseIp("::ffff:10.0.0.1")).to_string(), "10.0.0.1");
  EXPECT_EQ(net::Unmapped(*net::ParseIp("::1")).to_string(), "::1");
  // An IPv6 host gets brackets to keep its colons apart from the port's, and brackets already
  // there are not doubled.
  EXPECT_EQ(net::Authority("::1", 443), "[::1]:443");
  EXPECT_EQ(net::Authority("[::1]", 443), "[::1]:443");
  EXPECT_EQ(net::Authority("status.tovu.example", 8443), "status.tovu.example:8443");
}

TEST(HostPort, LocalhostNames) {
  for (const char* name : {"localhost", "LOCALHOST", "localhost.", "a.localhost", "x.y.localhost."})
    EXPECT_TRUE(net::IsLocalhost(name)) << name;
  // Near misses: one trailing dot is accepted but not two, and the name must be a whole last
  // label, which rules out "mylocalhost".
  for (const char* name : {"", "localhost..", "mylocalhost", "localhost.example", "localhos",
                           "127.0.0.1", "localhost.localdomain"})
    EXPECT_FALSE(net::IsLocalhost(name)) << name;
}

}  // namespace host_test
}  // namespace
