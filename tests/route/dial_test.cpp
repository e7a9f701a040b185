#include "route/dial.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>

#include "route/proxy_servers.hpp"
#include "support/hang.hpp"

namespace {
namespace dial_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using proxytest::ClosedPort;
using ::testing::HasSubstr;
using ::testing::StartsWith;

tcp::endpoint Ep(const char* address, std::uint16_t port) {
  return {asio::ip::make_address(address), port};
}

// A listener whose accept queue is full, so the kernel drops further SYNs: connecting to it
// neither succeeds nor fails, like an address whose network is dead.
struct Blackhole {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
  tcp::endpoint at;

  Blackhole() {
    acceptor.open(tcp::v4());
    acceptor.bind(Ep("127.0.0.1", 0));
    acceptor.listen(0);
    at = acceptor.local_endpoint();
    filler.connect(at);
  }
};

struct Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io, Ep("127.0.0.1", 0)};
  tcp::endpoint at = acceptor.local_endpoint();
};

TEST(DialInterleave, AlternatesFamiliesFromTheFirst) {
  const auto a4 = Ep("127.0.0.1", 1), b4 = Ep("127.0.0.2", 1), c4 = Ep("127.0.0.3", 1);
  const auto a6 = Ep("::1", 1), b6 = Ep("fe80::1", 1);
  EXPECT_EQ(route::Interleave(std::vector{a6, b6, a4, b4, c4}), (std::vector{a6, a4, b6, b4, c4}));
  EXPECT_EQ(route::Interleave(std::vector{a4, b4, a6}), (std::vector{a4, a6, b4}));
  EXPECT_EQ(route::Interleave(std::vector{a4, b4}), (std::vector{a4, b4}));
  EXPECT_TRUE(route::Interleave({}).empty());
}

TEST(DialResolve, Literals) {
  const auto far = net::Clock::now() + support::kHang;
  auto v6 = route::Resolve("::1", 8443, far);
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_EQ(*v6, std::vector{Ep("::1", 8443)});
}

TEST(DialResolve, LocalhostIsBothLoopbacksWhateverTheHostFilesSay) {
  // Names this machine's /etc/hosts does not know, and "localhost", which it maps to 127.0.0.1
  // alone (Debian's stock file adds ::1): the same two addresses, IPv4 first.
  const auto far = net::Clock::now() + support::kHang;
  for (const char* name : {"localhost", "LocalHost.", "status.localhost", "a.b.LOCALHOST"}) {
    SCOPED_TRACE(name);
    auto r = route::Resolve(name, 443, far);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (std::vector{Ep("127.0.0.1", 443), Ep("::1", 443)}));
  }
}

TEST(DialConnectAny, FailedAttemptStartsTheNextAtOnce) {
  Listener good;
  asio::io_context io;
  tcp::socket socket(io);
  const std::vector endpoints{Ep("127.0.0.1", ClosedPort()), good.at};
  // With an attempt delay this long, only the failure can start the second attempt in time.
  auto r = route::ConnectAny(io, socket, endpoints, net::Clock::now() + support::kHang,
                             std::chrono::hours(1));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(socket.remote_endpoint(), good.at);
}

TEST(DialConnectAny, SilentAddressDoesNotHoldUpTheNext) {
  Blackhole dead;
  Listener good;
  asio::io_context io;
  tcp::socket socket(io);
  const std::vector endpoints{dead.at, good.at};
  auto r = route::ConnectAny(io, socket, endpoints, net::Clock::now() + support::kHang);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(socket.remote_endpoint(), good.at);
}

TEST(DialConnectAny, AllRefusedGivesTheFirstError) {
  asio::io_context io;
  tcp::socket socket(io);
  const auto first = Ep("127.0.0.1", ClosedPort());
  const std::vector endpoints{first, Ep("127.0.0.1", ClosedPort())};
  auto r = route::ConnectAny(io, socket, endpoints, net::Clock::now() + support::kHang);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "connect to 127.0.0.1:" + std::to_string(first.port()) + ": Connection refused");
  EXPECT_FALSE(socket.is_open());
}

TEST(DialConnectAny, AllFailedNamesTheFirstAddressEvenWhenItFailsLast) {
  // The first address drops the SYN at first; once its listener is gone, the retransmitted SYN
  // (a second later) is refused. The second is refused at once.
  Blackhole late;
  asio::io_context io;
  tcp::socket socket(io);
  const std::vector endpoints{late.at, Ep("127.0.0.1", ClosedPort())};
  asio::steady_timer close_late(io, std::chrono::milliseconds(50));
  close_late.async_wait([&](boost::system::error_code) { late.acceptor.close(); });
  auto r = route::ConnectAny(io, socket, endpoints, net::Clock::now() + support::kHang,
                             std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "connect to 127.0.0.1:" + std::to_string(late.at.port()) + ": Connection refused");
}

TEST(DialConnectAny, DeadlineEndsSilentAttempts) {
  Blackhole dead;
  asio::io_context io;
  tcp::socket socket(io);
  const std::vector endpoints{dead.at};
  auto r =
      route::ConnectAny(io, socket, endpoints, net::Clock::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("connect to 127.0.0.1:"));
  EXPECT_THAT(r.error().text, HasSubstr("timed out"));
}

TEST(Dial, ByNameToTheListeningFamily) {
  Listener good;
  asio::io_context io;
  tcp::socket socket(io);
  // "localhost" is both loopback addresses; the IPv4 listener is found.
  auto r = route::Dial(io, socket, "localhost", good.at.port(), net::Clock::now() + support::kHang);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(socket.remote_endpoint(), good.at);
}

}  // namespace dial_test
}  // namespace
