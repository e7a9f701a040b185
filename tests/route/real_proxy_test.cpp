// Tunnels through real proxy servers from Debian, started for each test on loopback:
// tinyproxy for HTTP CONNECT and microsocks for SOCKS5. The far end is an echo server on
// 127.0.0.1 that the client names kFarHost, a host only the proxies can resolve.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>

#include "route/proxy_servers.hpp"
#include "route/tunnel.hpp"

namespace {
namespace real_proxy_test {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using proxytest::kFarHost;
using proxytest::Login;
using testing::HasSubstr;
using testing::Not;

const Login kLogin{"agent", "Hunter2.s3cret"};

// Tunnels through the proxy on `proxy_port` to the echo server and checks that bytes make the
// round trip; the negotiation's error otherwise.
tovu::Result<void> RoundTrip(route::Proxy proxy, std::uint16_t proxy_port, std::uint16_t far_port) {
  boost::asio::io_context ctx;
  tcp::socket sock(ctx);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), proxy_port});
  proxy.port = proxy_port;
  const auto tunnel =
      route::OpenTunnel(ctx, sock, proxy, kFarHost, far_port, net::Clock::now() + support::kHang);
  if (!tunnel) return std::unexpected(tunnel.error());
  if (!tunnel->empty()) return tovu::Fail("unexpected read-ahead: " + *tunnel);
  const std::string message = "through the proxy";
  boost::asio::write(sock, boost::asio::buffer(message));
  std::string back(message.size(), '\0');
  boost::system::error_code ec;
  boost::asio::read(sock, boost::asio::buffer(back), ec);
  if (ec || back != message) return tovu::Fail("echo failed: " + back);
  return {};
}

route::Proxy MakeProxy(route::ProxyKind kind, std::optional<Login> login) {
  route::Proxy proxy{kind, "127.0.0.1", 0, "", std::nullopt};
  if (login) {
    proxy.user = login->user;
    proxy.password = login->password;
  }
  return proxy;
}

// The proxy starts before the echo server's thread, so it is forked from a one-thread process.
class RealProxyTinyproxy : public testing::Test {
 protected:
  void Start(const std::optional<Login>& required) {
    auto started = proxytest::StartTinyproxy(dir_.path(), required);
    ASSERT_TRUE(started) << started.error().text;
    proxy_ = std::move(*started);
    echo_ = std::make_unique<proxytest::LoopbackServer>(proxytest::Echo);
  }

  tovu::Result<void> Through(std::optional<Login> login) {
    return RoundTrip(MakeProxy(route::ProxyKind::kHttp, login), proxy_->port(), echo_->port());
  }

  proxytest::TempDir dir_;
  std::unique_ptr<proxytest::ProxyProcess> proxy_;
  std::unique_ptr<proxytest::LoopbackServer> echo_;
};

TEST_F(RealProxyTinyproxy, TunnelsWithoutCredentials) {
  ASSERT_NO_FATAL_FAILURE(Start(std::nullopt));
  const auto r = Through(std::nullopt);
  EXPECT_TRUE(r) << r.error().text << "\n" << proxy_->Log();
}

TEST_F(RealProxyTinyproxy, TunnelsWithCredentials) {
  ASSERT_NO_FATAL_FAILURE(Start(kLogin));
  const auto r = Through(kLogin);
  EXPECT_TRUE(r) << r.error().text << "\n" << proxy_->Log();
}

// tinyproxy answers 407 to missing credentials and 401 to wrong ones; either way the error is
// the reason text of its status line, and never shows the password.
TEST_F(RealProxyTinyproxy, RefusalGivesTheReasonText) {
  ASSERT_NO_FATAL_FAILURE(Start(kLogin));
  const auto missing = Through(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Proxy Authentication Required");

  const auto wrong = Through(Login{kLogin.user, "Hunter3"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "Unauthorized");
  EXPECT_THAT(wrong.error().text, Not(HasSubstr("Hunter")));
}

TEST_F(RealProxyTinyproxy, UnreachableFarEndIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start(std::nullopt));
  route::Proxy proxy = MakeProxy(route::ProxyKind::kHttp, std::nullopt);
  const std::uint16_t closed_port = echo_->port();
  echo_.reset();  // nothing listens there any more
  const auto r = RoundTrip(proxy, proxy_->port(), closed_port);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(r.error().text.find('\n'), std::string::npos);
}

class RealProxyMicrosocks : public testing::Test {
 protected:
  void SetUp() override {
    auto started = proxytest::StartMicrosocks(dir_.path(), kLogin);
    ASSERT_TRUE(started) << started.error().text;
    proxy_ = std::move(*started);
    echo_ = std::make_unique<proxytest::LoopbackServer>(proxytest::Echo);
  }

  tovu::Result<void> Through(std::optional<Login> login, std::uint16_t far_port) {
    return RoundTrip(MakeProxy(route::ProxyKind::kSocks5, login), proxy_->port(), far_port);
  }

  proxytest::TempDir dir_;
  std::unique_ptr<proxytest::ProxyProcess> proxy_;
  std::unique_ptr<proxytest::LoopbackServer> echo_;
};

TEST_F(RealProxyMicrosocks, TunnelsWithGoodCredentials) {
  const auto r = Through(kLogin, echo_->port());
  EXPECT_TRUE(r) << r.error().text << "\n" << proxy_->Log();
}

TEST_F(RealProxyMicrosocks, BadOrMissingCredentialsFail) {
  const auto wrong = Through(Login{kLogin.user, "Hunter3"}, echo_->port());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, "proxy: SOCKS5 authentication failed");

  const auto missing = Through(std::nullopt, echo_->port());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "proxy: the SOCKS5 proxy requires authentication");
}

TEST_F(RealProxyMicrosocks, ConnectFailureNamesTheReply) {
  const std::uint16_t closed_port = echo_->port();
  echo_.reset();
  const auto r = Through(kLogin, closed_port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "proxy: SOCKS5 connect failed: connection refused");
  EXPECT_THAT(r.error().text, Not(HasSubstr("Hunter")));
}

}  // namespace real_proxy_test
}  // namespace
