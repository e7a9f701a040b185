#include "client/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
namespace connect_test {

using ::testing::StartsWith;

TEST(ConnectEndpoint, HostPortAndHostLine) {
  struct Case {
    std::string address, host;
    std::uint16_t port;
    std::string host_line;
  };
  // The host line follows the address as written: "h.example:443" keeps its port although 443 is
  // also the default, "h.example:" loses its bare colon, and "[::1]:8443" keeps the brackets that
  // the host "::1" drops.
  const std::vector<Case> cases = {
      {"wss://status.tovu.example", "status.tovu.example", 443, "status.tovu.example"},
      {"wss://status.tovu.example/", "status.tovu.example", 443, "status.tovu.example"},
      {"wss://localhost:47443", "localhost", 47443, "localhost:47443"},
      {"wss://h.example:443", "h.example", 443, "h.example:443"},
      {"wss://h.example:", "h.example", 443, "h.example"},
      {"wss://127.0.0.1:8443/", "127.0.0.1", 8443, "127.0.0.1:8443"},
      {"wss://[::1]:8443", "::1", 8443, "[::1]:8443"},
      {"WSS://Status.Example", "Status.Example", 443, "Status.Example"},
  };
  for (const auto& c : cases) {
    auto e = client::ParseEndpoint(c.address);
    // An address refused here ends the whole test before the fields are read, so later rows go
    // unchecked.
    ASSERT_TRUE(e) << c.address << ": " << e.error().text;
    EXPECT_EQ(e->host, c.host) << c.address;
    EXPECT_EQ(e->port, c.port) << c.address;
    EXPECT_EQ(e->host_header, c.host_line) << c.address;
  }
}

TEST(ConnectEndpoint, BadAddressesNameTheFault) {
  for (const char* address :
       {"", "status.tovu.example", "ws://h.example", "https://h.example", "wss://",
        "wss://h.example/status", "wss://h.example/?a=1", "wss://h.example#x",
        // Ports have their table with net::ParsePort; one that a 32-bit count would wrap to 443.
        "wss://u:p@h.example", "wss://h.example:4294967739", "wss://h.example:https",
        "wss://[::1"}) {
    auto e = client::ParseEndpoint(address);
    ASSERT_FALSE(e) << address;
    // Only the prefix is pinned; the wording of the fault after it may change, provided it stays
    // on one line.
    EXPECT_THAT(e.error().text,
                StartsWith("bad endpoint address \"" + std::string(address) + "\": "));
    EXPECT_EQ(e.error().text.find('\n'), std::string::npos);
  }
}

}  // namespace connect_test
}  // namespace
