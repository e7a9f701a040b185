#include "route/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "route/proxy_servers.hpp"
#include "support/names.hpp"

// Negotiation against scripted peers on loopback, which record what the client sends and answer
// exactly as a case needs, down to the byte.

namespace {
namespace tunnel_test {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using proxytest::LoopbackServer;
using proxytest::ReadExactly;
using proxytest::ReadThrough;
using proxytest::WriteAll;
using route::Proxy;
using route::ProxyKind;

// Our end: a socket connected to the peer, and what the tests do with it once tunnelled.
struct ClientEnd {
  boost::asio::io_context ctx;
  tcp::socket sock{ctx};

  explicit ClientEnd(std::uint16_t port) {
    sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  }

  tovu::Result<std::string> Tunnel(const Proxy& proxy,
                                   std::string_view host = "status.tovu.example",
                                   std::uint16_t port = 443,
                                   net::Clock::duration limit = support::kHang) {
    return route::OpenTunnel(ctx, sock, proxy, host, port, net::Clock::now() + limit);
  }

  // Everything the peer sends until it closes.
  std::string ReadToEnd() {
    std::string all;
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::dynamic_buffer(all), ec);
    return all;
  }
};

// What a scripted peer saw, read by the test after the client is done.
class Record {
 public:
  void Set(std::string bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
  }
  std::string Get() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
};

// The ports are those the failures name: the test connects the socket itself.
Proxy HttpProxy(std::string user = "", std::optional<std::string> password = std::nullopt) {
  return Proxy{ProxyKind::kHttp, "127.0.0.1", 3128, std::move(user), std::move(password)};
}

Proxy SocksProxy(std::string user = "", std::optional<std::string> password = std::nullopt) {
  return Proxy{ProxyKind::kSocks5, "127.0.0.1", 1080, std::move(user), std::move(password)};
}

// ---- HTTP CONNECT ----

struct ConnectCase {
  const char* user;
  std::optional<std::string> password;
  const char* host;
  const char* expected;  // the whole request
};

void PrintTo(const ConnectCase& c, std::ostream* os) {
  *os << "user \"" << c.user << "\" "
      << (c.password ? "password \"" + *c.password + "\"" : "no password") << " to " << c.host;
}

class TunnelHttpRequest : public testing::TestWithParam<ConnectCase> {};

TEST_P(TunnelHttpRequest, SendsConnectAndTunnels) {
  const ConnectCase& c = GetParam();
  Record seen;
  LoopbackServer peer([&](int fd) {
    seen.Set(ReadThrough(fd, "\r\n\r\n"));
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    proxytest::Echo(fd);
  });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(HttpProxy(c.user, c.password), c.host);
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EXPECT_EQ(*tunnel, "");
  boost::asio::write(client.sock, boost::asio::buffer(std::string_view("through")));
  std::string back(7, '\0');
  boost::asio::read(client.sock, boost::asio::buffer(back));
  EXPECT_EQ(back, "through");
  EXPECT_EQ(seen.Get(), c.expected);
}

#define UA "User-Agent: tovu-status/" TOVU_VERSION "\r\n"

INSTANTIATE_TEST_SUITE_P(
    WsRequests, TunnelHttpRequest,
    testing::Values(
        ConnectCase{
            "", std::nullopt, "status.tovu.example",
            "CONNECT status.tovu.example:443 HTTP/1.1\r\nHost: status.tovu.example:443\r\n" UA
            "\r\n"},
        // A user without a password part sends no credentials.
        ConnectCase{
            "jane", std::nullopt, "status.tovu.example",
            "CONNECT status.tovu.example:443 HTTP/1.1\r\nHost: status.tovu.example:443\r\n" UA
            "\r\n"},
        ConnectCase{
            "jane@corp", "p:ss", "status.tovu.example",
            "CONNECT status.tovu.example:443 HTTP/1.1\r\nHost: status.tovu.example:443\r\n" UA
            "Proxy-Authorization: Basic amFuZUBjb3JwOnA6c3M=\r\n\r\n"},
        // An empty password part counts.
        ConnectCase{
            "jane", "", "status.tovu.example",
            "CONNECT status.tovu.example:443 HTTP/1.1\r\nHost: status.tovu.example:443\r\n" UA
            "Proxy-Authorization: Basic amFuZTo=\r\n\r\n"},
        ConnectCase{
            "", "", "status.tovu.example",
            "CONNECT status.tovu.example:443 HTTP/1.1\r\nHost: status.tovu.example:443\r\n" UA
            "Proxy-Authorization: Basic Og==\r\n\r\n"},
        ConnectCase{"", std::nullopt, "2001:db8::1",
                    "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n" UA "\r\n"}),
    support::PrintedName());
#undef UA  // a unity batch compiles other files after this one

// Bytes behind the answer, even behind one that announces a body, are the far end's: none may
// be lost or taken for the answer's.
TEST(TunnelHttp, BytesBehindTheAnswerBelongToTheTunnel) {
  for (const std::string answer : {"HTTP/1.1 200 OK\r\n\r\n",
                                   "HTTP/1.0 200 Connection established\r\nContent-Length: 3\r\n"
                                   "Proxy-Agent: test\r\n\r\n"}) {
    LoopbackServer peer([&](int fd) {
      ReadThrough(fd, "\r\n\r\n");
      WriteAll(fd, answer + "\x16\x03\x01 first bytes of the far end");
    });
    ClientEnd client(peer.port());
    const auto tunnel = client.Tunnel(HttpProxy());
    ASSERT_TRUE(tunnel) << tunnel.error().text;
    EXPECT_EQ(*tunnel + client.ReadToEnd(), "\x16\x03\x01 first bytes of the far end") << answer;
  }
}

struct Refusal {
  const char* answer;
  const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.error; }

class TunnelHttpRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(TunnelHttpRefusal, FailsWithTheReasonText) {
  LoopbackServer peer([&](int fd) {
    ReadThrough(fd, "\r\n\r\n");
    WriteAll(fd, GetParam().answer);
    ReadExactly(fd, 1);  // until the client is gone
  });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(HttpProxy("agent", "Hunter2"));
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    WsAnswers, TunnelHttpRefusal,
    testing::Values(
        Refusal{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                "realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
                "Proxy Authentication Required"},
        Refusal{"HTTP/1.0 403 Forbidden by policy\r\nContent-Type: text/html\r\nContent-Length: "
                "5\r\n\r\n<b/>\n",
                "Forbidden by policy"},
        Refusal{"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", "Bad Gateway"},
        // Only 200 opens the tunnel.
        Refusal{"HTTP/1.1 204 No Content\r\n\r\n", "No Content"},
        Refusal{"HTTP/1.1 100 Continue\r\n\r\n", "Continue"},
        // No reason text: one of our own.
        Refusal{"HTTP/1.1 403 \r\n\r\n", "proxy: tunnel refused with status 403"},
        // A status line without the blank before the (empty) reason is malformed.
        Refusal{"HTTP/1.1 403\r\n\r\n", "proxy: malformed answer to CONNECT: bad status"}),
    support::PrintedName());

TEST(TunnelHttp, MalformedOrMissingAnswerFails) {
  for (const std::string& answer :
       {std::string(), std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\n"), "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'x')}) {
    LoopbackServer peer([&](int fd) {
      ReadThrough(fd, "\r\n\r\n");
      WriteAll(fd, answer);
    });
    ClientEnd client(peer.port());
    const auto tunnel = client.Tunnel(HttpProxy());
    ASSERT_FALSE(tunnel) << "answer " << answer;
    // Cut short: the connection's failure, which names the proxy; else the answer's.
    EXPECT_THAT(tunnel.error().text,
                testing::AnyOf(testing::StartsWith("proxy 127.0.0.1:3128: connection closed"),
                               testing::StartsWith("proxy: malformed answer")))
        << "answer " << answer;
    EXPECT_EQ(tunnel.error().text.find('\n'), std::string::npos);
  }
}

TEST(TunnelHttp, SilentProxyTimesOutAndTheSocketIsClosed) {
  LoopbackServer peer([](int fd) { ReadExactly(fd, 1 << 20); });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(HttpProxy(), "status.tovu.example", 443, 100ms);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text, "proxy 127.0.0.1:3128: timed out");
  EXPECT_FALSE(client.sock.is_open());
}

// ---- SOCKS5 ----

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out += static_cast<char>(b);
  return out;
}

const std::string kConnectByName =
    Bytes({5, 1, 0, 3, 19}) + "status.tovu.example" + Bytes({0x01, 0xBB});

struct BoundCase {
  const char* name;
  std::string reply;  // a success reply with a bound address of one type
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class TunnelSocks5Bound : public testing::TestWithParam<BoundCase> {};

// The reply is read to its last byte, whatever its address type, and no further: the bytes the
// far end sends right behind it reach the caller intact.
TEST_P(TunnelSocks5Bound, ReadsTheReplyExactly) {
  Record seen;
  LoopbackServer peer([&](int fd) {
    std::string got = ReadExactly(fd, 3);
    WriteAll(fd, Bytes({5, 0}));
    got += ReadExactly(fd, kConnectByName.size());
    seen.Set(got);
    WriteAll(fd, GetParam().reply + "far end");
  });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(SocksProxy());
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  EXPECT_EQ(*tunnel + client.ReadToEnd(), "far end");
  EXPECT_EQ(seen.Get(), Bytes({5, 1, 0}) + kConnectByName);
}

INSTANTIATE_TEST_SUITE_P(
    WsAddressTypes, TunnelSocks5Bound,
    testing::Values(BoundCase{"IPv4", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40})},
                    BoundCase{"Name", Bytes({5, 0, 0, 3, 9}) + "bound.tld" + Bytes({0x9C, 0x40})},
                    BoundCase{"IPv6", Bytes({5, 0, 0, 4}) + std::string(15, '\0') +
                                          Bytes({1, 0x9C, 0x40})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelSocks5, SendsCredentialsWhenAsked) {
  Record seen;
  LoopbackServer peer([&](int fd) {
    std::string got = ReadExactly(fd, 4);
    WriteAll(fd, Bytes({5, 2}));
    got += ReadExactly(fd, 2 + 9 + 1 + 7);
    WriteAll(fd, Bytes({1, 0}));
    got += ReadExactly(fd, kConnectByName.size());
    seen.Set(got);
    WriteAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    proxytest::Echo(fd);
  });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(SocksProxy("jane@corp", "p:ss/%2"));
  ASSERT_TRUE(tunnel) << tunnel.error().text;
  boost::asio::write(client.sock, boost::asio::buffer(std::string_view("hi")));
  std::string back(2, '\0');
  boost::asio::read(client.sock, boost::asio::buffer(back));
  EXPECT_EQ(back, "hi");
  EXPECT_EQ(seen.Get(), Bytes({5, 2, 0, 2}) + Bytes({1, 9}) + "jane@corp" + Bytes({7}) + "p:ss/%2" +
                            kConnectByName);
}

TEST(TunnelSocks5, IpLiteralsGoByAddress) {
  for (const auto& [host, request] :
       {std::pair<std::string, std::string>{"192.0.2.7", Bytes({5, 1, 0, 1, 192, 0, 2, 7})},
        {"2001:db8::1",
         Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + Bytes({1})},
        {"[2001:db8::1]",
         Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + Bytes({1})}}) {
    Record seen;
    LoopbackServer peer([&](int fd) {
      ReadExactly(fd, 3);
      WriteAll(fd, Bytes({5, 0}));
      seen.Set(ReadExactly(fd, request.size() + 2));
      WriteAll(fd, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    ClientEnd client(peer.port());
    const auto tunnel = client.Tunnel(SocksProxy(), host, 8443);
    ASSERT_TRUE(tunnel) << host << ": " << tunnel.error().text;
    EXPECT_EQ(seen.Get(), request + Bytes({0x20, 0xFB})) << host;
  }
}

struct SocksFailure {
  const char* name;
  Proxy proxy;
  std::string method;  // the method choice
  std::string login;   // the login answer, if the method asks for one
  std::string reply;   // the connect reply, if it gets that far
  const char* error;
};

void PrintTo(const SocksFailure& c, std::ostream* os) { *os << c.name; }

class TunnelSocks5Failure : public testing::TestWithParam<SocksFailure> {};

TEST_P(TunnelSocks5Failure, FailsWithAClearLine) {
  const SocksFailure& c = GetParam();
  LoopbackServer peer([&](int fd) {
    ReadExactly(fd, c.proxy.HasCredentials() ? 4 : 3);
    if (c.method.empty()) return;  // hang up
    WriteAll(fd, c.method);
    if (!c.login.empty()) {
      ReadExactly(fd, 3 + c.proxy.user.size() + c.proxy.password.value_or("").size());
      WriteAll(fd, c.login);
    }
    if (!c.reply.empty()) {
      ReadExactly(fd, kConnectByName.size());
      WriteAll(fd, c.reply);
    }
    ReadExactly(fd, 1);  // until the client is gone
  });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(c.proxy);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text, c.error);
  EXPECT_THAT(tunnel.error().text, testing::Not(testing::HasSubstr("Hunter2")));
}

std::string Reply(int code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

INSTANTIATE_TEST_SUITE_P(
    WsCases, TunnelSocks5Failure,
    testing::Values(
        SocksFailure{"NoAcceptableMethod", SocksProxy(), Bytes({5, 0xFF}), "", "",
                     "proxy: the SOCKS5 proxy requires authentication"},
        SocksFailure{"NoAcceptableMethodWithCredentials", SocksProxy("agent", "Hunter2"),
                     Bytes({5, 0xFF}), "", "",
                     "proxy: the SOCKS5 proxy accepted no offered authentication method"},
        SocksFailure{"UnofferedMethod", SocksProxy(), Bytes({5, 2}), "", "",
                     "proxy: the SOCKS5 proxy chose an authentication method not offered"},
        SocksFailure{"NotSocks5", SocksProxy(), "HT", "", "",
                     "proxy: the proxy does not speak SOCKS5"},
        SocksFailure{"LoginRefused", SocksProxy("agent", "Hunter2"), Bytes({5, 2}), Bytes({1, 1}),
                     "", "proxy: SOCKS5 authentication failed"},
        SocksFailure{"GeneralFailure", SocksProxy(), Bytes({5, 0}), "", Reply(1),
                     "proxy: SOCKS5 connect failed: general SOCKS server failure"},
        SocksFailure{"NotAllowed", SocksProxy(), Bytes({5, 0}), "", Reply(2),
                     "proxy: SOCKS5 connect failed: connection not allowed by ruleset"},
        SocksFailure{"NetworkUnreachable", SocksProxy(), Bytes({5, 0}), "", Reply(3),
                     "proxy: SOCKS5 connect failed: network unreachable"},
        SocksFailure{"HostUnreachable", SocksProxy(), Bytes({5, 0}), "", Reply(4),
                     "proxy: SOCKS5 connect failed: host unreachable"},
        SocksFailure{"Refused", SocksProxy("agent", "Hunter2"), Bytes({5, 0}), "", Reply(5),
                     "proxy: SOCKS5 connect failed: connection refused"},
        SocksFailure{"TtlExpired", SocksProxy(), Bytes({5, 0}), "", Reply(6),
                     "proxy: SOCKS5 connect failed: TTL expired"},
        SocksFailure{"CommandNotSupported", SocksProxy(), Bytes({5, 0}), "", Reply(7),
                     "proxy: SOCKS5 connect failed: command not supported"},
        SocksFailure{"AddressTypeNotSupported", SocksProxy(), Bytes({5, 0}), "", Reply(8),
                     "proxy: SOCKS5 connect failed: address type not supported"},
        SocksFailure{"UnknownReply", SocksProxy(), Bytes({5, 0}), "", Reply(0x42),
                     "proxy: SOCKS5 connect failed: reply code 66"},
        SocksFailure{"UnknownAddressType", SocksProxy(), Bytes({5, 0}), "",
                     Bytes({5, 0, 0, 9, 0, 0}),
                     "proxy: SOCKS5 connect answer has unknown address type 9"},
        SocksFailure{"ClosedEarly", SocksProxy(), "", "", "",
                     "proxy 127.0.0.1:1080: connection closed before the SOCKS5 method choice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelSocks5, OverlongCredentialsFailBeforeSending) {
  Record seen;
  {
    LoopbackServer peer([&](int fd) { seen.Set(seen.Get() + ReadExactly(fd, 1)); });
    const auto user = ClientEnd(peer.port()).Tunnel(SocksProxy(std::string(256, 'u'), "Hunter2"));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().text, "proxy: SOCKS5 takes user names of 1 to 255 bytes");
    const auto password = ClientEnd(peer.port()).Tunnel(SocksProxy("u", std::string(256, 'p')));
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().text, "proxy: SOCKS5 takes passwords of at most 255 bytes");
  }
  EXPECT_EQ(seen.Get(), "");
}

TEST(TunnelSocks5, SilentProxyTimesOut) {
  LoopbackServer peer([](int fd) { ReadExactly(fd, 1 << 20); });
  ClientEnd client(peer.port());
  const auto tunnel = client.Tunnel(SocksProxy(), "status.tovu.example", 443, 100ms);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().text, "proxy 127.0.0.1:1080: timed out");
  EXPECT_FALSE(client.sock.is_open());
}

}  // namespace tunnel_test
}  // namespace
