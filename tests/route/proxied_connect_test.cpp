// The whole connection through a proxy: client::NewWebsocket with HTTPS_PROXY naming a real
// tinyproxy or microsocks on loopback, TLS and the opening handshake through the tunnel to a
// TLS WebSocket server for kFarHost, then one exchange. Our process cannot resolve kFarHost (only
// the proxies can, see proxy_servers.cpp), so a connection that works went through the proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/ws.hpp"
#include "route/proxy_servers.hpp"
#include "support/fault_relay.hpp"
#include "support/ws_server.hpp"

namespace {
namespace proxied_connect_test {

using namespace std::chrono_literals;
using proxytest::kFarHost;
using testing::HasSubstr;
using testing::Not;

const proxytest::Login kLogin{"agent", "Hunter2.s3cret"};
constexpr const char* kReport = R"({"server":"edge-1.tovu.example","code":200,"reconciled":true})";

client::Settings SettingsFor(const std::map<std::string, std::string>& env, const pki::Paths& pki) {
  client::Settings settings;
  settings.limits.connect = support::kHang;
  settings.roots = tls::TrustRoots{{pki.ca_cert.string()}, {}};
  settings.environment = [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return settings;
}

// A proxy value and the one error line that connecting through it must give.
struct Refusal {
  std::string value;
  std::string error;
};

// Each value in HTTPS_PROXY fails to connect to kFarHost with its error, never showing the
// password.
void ExpectRefusals(std::initializer_list<Refusal> cases, const pki::Paths& pki) {
  const std::string endpoint = "wss://" + std::string(kFarHost) + ":443";
  for (const auto& c : cases) {
    const auto ws = client::NewWebsocket(endpoint, SettingsFor({{"HTTPS_PROXY", c.value}}, pki));
    ASSERT_FALSE(ws) << c.value;
    EXPECT_EQ(ws.error().text, c.error);
    EXPECT_THAT(ws.error().text, Not(HasSubstr("Hunter2")));
  }
}

// Connects, sends one request and collects the reports until the stream ends.
tovu::Result<std::vector<protocol::Response>> Exchange(const std::string& endpoint,
                                                       const client::Settings& settings) {
  auto ws = client::NewWebsocket(endpoint, settings);
  if (!ws) return std::unexpected(ws.error());
  auto request = protocol::NewRequest(tovu::Secret("token"), "cdn", "name", "ns");
  if (!request) return std::unexpected(request.error());
  chan::Channel<protocol::Response> queue;
  tovu::Result<void> ran;
  std::thread receiver([&] { ran = (*ws)->Run(client::ResponseSender(queue), **request); });
  std::vector<protocol::Response> reports;
  while (auto report = queue.Take()) reports.push_back(*report);
  receiver.join();
  if (!ran) return std::unexpected(ran.error());
  return reports;
}

// Each test starts its proxy first, while the process still has one thread, then the server.
class ProxiedConnect : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pki_.error(), ""); }

  support::TestPki pki_{{std::string(kFarHost)}};
  proxytest::TempDir dir_;
};

TEST_F(ProxiedConnect, ThroughHttpProxyWithCredentials) {
  auto proxy = proxytest::StartTinyproxy(dir_.path(), kLogin);
  ASSERT_TRUE(proxy) << proxy.error().text;
  support::WsServer server(pki_.paths(), {support::step::Read(), support::step::Text(kReport)});
  ASSERT_EQ(server.error(), "");

  const auto value = "http://agent:Hunter2.s3cret@127.0.0.1:" + std::to_string((*proxy)->port());
  const auto reports =
      Exchange(server.Endpoint(kFarHost), SettingsFor({{"HTTPS_PROXY", value}}, pki_.paths()));
  ASSERT_TRUE(reports) << reports.error().text << "\n" << (*proxy)->Log();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].Server, "edge-1.tovu.example");

  const auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].request_head,
              HasSubstr("Host: " + std::string(kFarHost) + ":" + std::to_string(server.port())));
  EXPECT_THAT((*proxy)->Log(),
              HasSubstr("CONNECT " + std::string(kFarHost) + ":" + std::to_string(server.port())));
}

TEST_F(ProxiedConnect, ThroughSocks5ProxyWithCredentials) {
  auto proxy = proxytest::StartMicrosocks(dir_.path(), kLogin);
  ASSERT_TRUE(proxy) << proxy.error().text;
  support::WsServer server(pki_.paths(), {support::step::Read(), support::step::Text(kReport)});
  ASSERT_EQ(server.error(), "");

  // The lower-case variable, and a NO_PROXY that exempts other hosts only.
  const auto value = "socks5://agent:Hunter2.s3cret@127.0.0.1:" + std::to_string((*proxy)->port());
  const auto reports = Exchange(
      server.Endpoint(kFarHost),
      SettingsFor({{"https_proxy", value}, {"NO_PROXY", "other.example, .tovu.test, 10.0.0.0/8"}},
                  pki_.paths()));
  ASSERT_TRUE(reports) << reports.error().text << "\n" << (*proxy)->Log();
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].Server, "edge-1.tovu.example");
}

// The proxy's refusal is the error of connecting, unchanged and without the password; so is a
// proxy value that cannot be used.
TEST_F(ProxiedConnect, FailuresNameTheCauseAndHideThePassword) {
  auto http = proxytest::StartTinyproxy(dir_.path(), kLogin);
  ASSERT_TRUE(http) << http.error().text;
  proxytest::TempDir socks_dir;
  auto socks = proxytest::StartMicrosocks(socks_dir.path(), kLogin);
  ASSERT_TRUE(socks) << socks.error().text;
  ExpectRefusals(
      {
          {"http://agent:Hunter2.wrong@127.0.0.1:" + std::to_string((*http)->port()),
           "Unauthorized"},
          {"127.0.0.1:" + std::to_string((*http)->port()), "Proxy Authentication Required"},
          {"socks5://agent:Hunter2.wrong@127.0.0.1:" + std::to_string((*socks)->port()),
           "proxy: SOCKS5 authentication failed"},
          {"https://agent:Hunter2.s3cret@127.0.0.1:3128", "proxy: unknown scheme: https"},
          {"socks5://agent:Hunter2.s3cret@127.0.0.1",
           "proxy: the socks5 proxy in HTTPS_PROXY names no port"},
      },
      pki_.paths());
}

// A proxy that cannot be reached, or that drops the connection, is named by its host and port,
// so that its failure is not taken for the service's; its credentials are never shown.
TEST_F(ProxiedConnect, AProxyThatCannotBeReachedIsNamed) {
  const std::uint16_t closed = proxytest::ClosedPort();
  ASSERT_NE(closed, 0);
  const std::string dead = "127.0.0.1:" + std::to_string(closed);
  support::FaultRelay resets(support::Role::kHttpConnect, closed, 2, support::RelayFault::kReset);
  ASSERT_EQ(resets.error(), "");
  const std::string resetting = "127.0.0.1:" + std::to_string(resets.port());
  ExpectRefusals(
      {
          {"http://agent:Hunter2.s3cret@" + dead,
           "proxy " + dead + ": connect to " + dead + ": Connection refused"},
          {"socks5h://agent:Hunter2.s3cret@" + dead,
           "proxy " + dead + ": connect to " + dead + ": Connection refused"},
          {"http://agent:Hunter2.s3cret@" + resetting,
           "proxy " + resetting + ": Connection reset by peer"},
      },
      pki_.paths());
}

// A TLS server speaks only after the client's hello, so bytes behind the proxy's answer are the
// proxy's own: connecting ends there, for a CONNECT answer as for a SOCKS5 reply.
TEST_F(ProxiedConnect, BytesBehindTheProxysAnswerAreRefused) {
  const struct {
    const char* scheme;
    std::function<void(int fd)> serve;
  } cases[] = {
      {"http",
       [](int fd) {
         proxytest::ReadThrough(fd, "\r\n\r\n");
         proxytest::WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x03");
       }},
      {"socks5",
       [](int fd) {
         proxytest::ReadExactly(fd, 3);
         proxytest::WriteAll(fd, std::string("\x05\x00", 2));
         // The request for kFarHost:443 by name.
         proxytest::ReadExactly(fd, 5 + std::string_view(kFarHost).size() + 2);
         proxytest::WriteAll(
             fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10) + "\x16\x03\x03");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    proxytest::LoopbackServer proxy(c.serve);
    const auto ws = client::NewWebsocket(
        "wss://" + std::string(kFarHost) + ":443",
        SettingsFor({{"HTTPS_PROXY",
                      std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port())}},
                    pki_.paths()));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().text, "proxy: unexpected bytes after the proxy's answer");
  }
}

// Loopback hosts are reached directly even with a proxy named, here one that would fail every
// connection were it used.
TEST_F(ProxiedConnect, LoopbackGoesDirect) {
  support::TestPki local({"localhost", "127.0.0.1"});
  ASSERT_EQ(local.error(), "");
  support::ServerOptions options;
  options.connections = 2;
  support::WsServer server(local.paths(), {support::step::Read(), support::step::Text(kReport)},
                           options);
  ASSERT_EQ(server.error(), "");
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const auto reports =
        Exchange(server.Endpoint(host),
                 SettingsFor({{"HTTPS_PROXY", "https://127.0.0.1:9"}}, local.paths()));
    ASSERT_TRUE(reports) << host << ": " << reports.error().text;
    EXPECT_EQ(reports->size(), 1u);
  }
}

}  // namespace proxied_connect_test
}  // namespace
