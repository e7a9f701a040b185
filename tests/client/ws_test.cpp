#include "client/ws.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <map>
#include <thread>

#include "main/runloop.hpp"
#include "support/ws_server.hpp"

namespace {
namespace ws_test {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace step = support::step;

// One CA for the whole binary: generating keys is the slow part of a test.
const support::TestPki& Pki() {
  static const support::TestPki pki;
  return pki;
}

client::Settings Trusting(client::Limits limits = {}) {
  client::Settings settings;
  settings.limits = limits;
  settings.roots = tls::TrustRoots{.files = {Pki().paths().ca_cert.string()}};
  return settings;
}

protocol::Request Req(std::string_view token = "tok-3f9a") {
  return {.Token = tovu::Secret(token), .Kind = "cdn", .Name = "site", .Namespace = "team"};
}

struct Outcome {
  tovu::Result<void> result;
  std::vector<protocol::Response> reports;
};

// Runs `c` through the program's own run loop, collecting the reports it shows; `on_take` runs
// after each one.
Outcome Consume(client::Client& c, protocol::Request& req,
                const std::function<void()>& on_take = {}) {
  Outcome out;
  out.result = app::Stream(c, req, [&](const protocol::Response& r) {
    out.reports.push_back(r);
    if (on_take) on_take();
  });
  return out;
}
Outcome Consume(client::Client& c, protocol::Request&& req,
                const std::function<void()>& on_take = {}) {
  return Consume(c, req, on_take);
}

// Connects to `server`, runs one exchange, lets the connection go, and gives the server's record
// of it.
struct Exchange {
  protocol::Request req;  // as Run left it
  Outcome outcome;
  support::Record record;

  Exchange(support::WsServer& server, client::Limits limits = {}, protocol::Request request = Req(),
           const std::function<void()>& on_take = {})
      : req(std::move(request)) {
    auto c = client::NewWebsocket(server.Endpoint(), Trusting(limits));
    if (!c) {
      outcome.result = std::unexpected(c.error());
    } else {
      outcome = Consume(**c, req, on_take);
      c->reset();  // the peer sees the end of the connection
    }
    auto records = server.Wait();
    if (!records.empty()) record = records.front();
  }
};

std::string Report(int code) {
  return R"({"server":"s)" + std::to_string(code) + R"(","code":)" + std::to_string(code) + "}";
}

std::vector<std::int64_t> Codes(const Outcome& o) {
  std::vector<std::int64_t> codes;
  for (const auto& r : o.reports) codes.push_back(r.Code);
  return codes;
}

TEST(WsConnect, HandshakeAndRequestAsTheServerSeesThem) {
  support::WsServer server(Pki().paths(),
                           {step::Read(), step::Text(Report(1)), step::Binary(Report(2)),
                            step::Close(1000, "bye"), step::Collect()});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result) << x.outcome.result.error().text;
  EXPECT_EQ(x.record.error, "");
  EXPECT_EQ(Codes(x.outcome), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(x.outcome.reports[0].Server, "s1");

  const std::string head = x.record.request_head;
  const std::string key_line = "Sec-WebSocket-Key: ";
  const auto at = head.find(key_line);
  ASSERT_NE(at, std::string::npos) << head;
  const std::string key = head.substr(at + key_line.size(), 24);
  EXPECT_EQ(head,
            "GET / HTTP/1.1\r\n"
            "Host: localhost:" +
                std::to_string(server.port()) +
                "\r\n"
                "User-Agent: tovu-status/" TOVU_VERSION
                "\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Key: " +
                key +
                "\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "Upgrade: websocket\r\n\r\n");
  // Beast read the request: one binary message, masked as a client's must be.
  ASSERT_EQ(x.record.messages.size(), 1u);
  EXPECT_TRUE(x.record.binary[0]);
  EXPECT_EQ(x.record.messages[0], protocol::MarshalRequest(Req()));
  // Once sent, the token is gone from the request.
  EXPECT_TRUE(x.req.Token.empty());
  // Nothing was sent in answer to the close frame.
  EXPECT_THAT(x.record.frames, IsEmpty());
}

// An environment of the given variables only.
net::Environment Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(WsConnect, TrustedRootsFromTheEnvironment) {
  {
    support::WsServer server(Pki().paths(), {step::Read(), step::CloseEmpty()});
    auto c = client::NewWebsocket(
        server.Endpoint(),
        {.environment = Env({{"SSL_CERT_FILE", Pki().paths().ca_cert.string()}})});
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_TRUE(Consume(**c, Req()).result);
  }
  {
    support::TestPki stranger;
    support::WsServer server(Pki().paths(), {});
    auto c = client::NewWebsocket(
        server.Endpoint(),
        {.environment = Env({{"SSL_CERT_FILE", stranger.paths().ca_cert.string()},
                             {"SSL_CERT_DIR", "/nonexistent"}})});
    ASSERT_FALSE(c);
    EXPECT_THAT(c.error().text, StartsWith("tls: certificate verify failed: "));
  }
}

// The refusals are tabled where the answer is judged (ws/handshake, ws/websocket); one over TLS.
TEST(WsConnect, RefusedHandshake) {
  support::WsServer server(Pki().paths(), {}, {.answer = [](std::string_view) {
                             return std::string(
                                 "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n"
                                 "Content-Length: 0\r\n\r\n");
                           }});
  auto c = client::NewWebsocket(server.Endpoint(), Trusting());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "websocket: bad handshake");
}

TEST(WsConnect, OtherFailuresInOneLine) {
  support::TestPki wrong_name({"status.other.test"});
  support::WsServer misnamed(wrong_name.paths(), {});
  auto c = client::NewWebsocket(
      misnamed.Endpoint(),
      {.roots = tls::TrustRoots{.files = {wrong_name.paths().ca_cert.string()}}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "tls: certificate verify failed: hostname mismatch");

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  c = client::NewWebsocket("wss://127.0.0.1:" + std::to_string(port), Trusting());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text,
            "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  c = client::NewWebsocket("wss://localhost:99999", Trusting());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text, StartsWith("bad endpoint address"));
}

TEST(WsConnect, DeadlineCoversTheHandshake) {
  // TCP and TLS go through; the opening handshake is never answered.
  support::WsServer server(Pki().paths(), {step::Hold(support::kHang)},
                           {.answer = [](std::string_view) { return std::string(); }});
  auto c = client::NewWebsocket(server.Endpoint(), Trusting({.connect = 1s}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "read: timed out");
}

TEST(RunClose, EndsTheStreamWithoutAnAnswer) {
  for (auto close : {step::CloseEmpty(), step::Close(1000, ""), step::Close(1001, "maintenance"),
                     step::Close(4000, "\xe2\x9c\x93")}) {
    support::WsServer server(Pki().paths(), {step::Read(), step::Text(Report(7)), close,
                                             step::Text(Report(8)), step::Collect()});
    Exchange x(server);
    ASSERT_TRUE(x.outcome.result) << x.outcome.result.error().text;
    EXPECT_EQ(Codes(x.outcome), std::vector<std::int64_t>{7});
    EXPECT_EQ(x.record.error, "");
    EXPECT_THAT(x.record.frames, IsEmpty());
  }
}

TEST(RunClose, RightAfterTheRequest) {
  support::WsServer server(Pki().paths(), {step::Read(), step::Close(1000, ""), step::Collect()});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result);
  EXPECT_THAT(x.outcome.reports, IsEmpty());
  EXPECT_THAT(x.record.frames, IsEmpty());
}

// The violations are tabled with the frame reader (websocket); two over TLS show the close
// frame on the wire and the stream ending as a success.
TEST(RunViolation, ClientClosesWith1002AndTheStreamEnds) {
  const std::vector<support::Step> faults = {
      step::Close(1005, ""),
      step::Send({.opcode = 0x1, .payload = Report(9), .masked = true}),
  };
  for (const auto& fault : faults) {
    support::WsServer server(Pki().paths(),
                             {step::Read(), step::Text(Report(1)), fault, step::Collect()});
    Exchange x(server);
    ASSERT_TRUE(x.outcome.result);
    EXPECT_EQ(Codes(x.outcome), std::vector<std::int64_t>{1});
    ASSERT_EQ(x.record.frames.size(), 1u) << x.record.error;
    const auto& f = x.record.frames[0];
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_TRUE(f.fin && f.masked);
    EXPECT_THAT(f.payload, StartsWith(wsproto::CloseBody(1002, "")));
    EXPECT_GT(f.payload.size(), 2u);  // with a reason
  }
}

TEST(RunDrop, EndOfConnectionEndsTheStream) {
  for (auto end : {step::Drop(), step::Reset()}) {
    support::WsServer server(Pki().paths(), {step::Read(), step::Text(Report(3)), end});
    Exchange x(server);
    ASSERT_TRUE(x.outcome.result);
    EXPECT_EQ(Codes(x.outcome), std::vector<std::int64_t>{3});
  }
}

TEST(RunDeadline, PingsDoNotExtendTheRead) {
  // Pings for up to ten seconds, then a report: a read limited to 200 ms must give up first.
  support::WsServer server(Pki().paths(),
                           {step::Read(), step::Pings(1000, 10ms), step::Text(Report(5))});
  Exchange x(server, {.read = 200ms});
  ASSERT_TRUE(x.outcome.result);
  EXPECT_THAT(x.outcome.reports, IsEmpty());
  EXPECT_THAT(x.record.error, StartsWith("ping: "));  // the client went away
}

// A flood of frames (one long fragmented message) or of pings, already waiting when the read
// limit has passed, and a report behind it: the read ends at the limit rather than when the
// bytes run out, so the report is never seen. Kept within one receive window so that all of it
// has arrived before the client reads.
TEST(RunDeadline, FloodsEndTheReadAtItsLimit) {
  std::string frames(support::Encode({.fin = false, .payload = std::string(1000, 'f')}));
  for (int i = 0; i < 40; ++i) {
    frames += support::Encode({.fin = i == 39, .opcode = 0x0, .payload = std::string(1000, 'f')});
  }
  std::string pings;
  for (int i = 0; i < 10'000; ++i) pings += support::Encode({.opcode = 0x9, .payload = "hb"});
  for (const std::string& flood : {frames, pings}) {
    SCOPED_TRACE(flood.size());
    const std::string behind = flood + support::Encode({.payload = Report(1)});
    std::promise<void> sent;
    support::ServerOptions options;
    options.answer = [&](std::string_view key) { return support::SwitchingAnswer(key) + behind; };
    support::WsServer server(Pki().paths(),
                             {step::Call([&] { sent.set_value(); }), step::Hold(10s)}, options);
    auto c = client::NewWebsocket(server.Endpoint(), Trusting({.read = 0ms}));
    ASSERT_TRUE(c) << c.error().text;
    sent.get_future().wait();
    const Outcome out = Consume(**c, Req());
    ASSERT_TRUE(out.result);
    EXPECT_THAT(out.reports, IsEmpty());
  }
}

TEST(RunDeadline, SlowConsumerIsNotCounted) {
  // The consumer dwells on the first report for twice the read limit, so the put of the second
  // ends only then. The service sends the third a moment after that take: the read that gets it
  // must have started its time after the put, not before it.
  std::promise<void> second_taken;
  auto taken = second_taken.get_future();
  support::WsServer server(
      Pki().paths(), {step::Read(), step::Text(Report(1)), step::Text(Report(2)),
                      step::Call([&taken] { taken.wait_for(support::kHang); }), step::Hold(50ms),
                      step::Text(Report(3)), step::Collect()});
  int takes = 0;
  Exchange x(server, {.read = 400ms}, Req(), [&] {
    if (++takes == 1) std::this_thread::sleep_for(800ms);
    if (takes == 2) second_taken.set_value();
  });
  ASSERT_TRUE(x.outcome.result);
  EXPECT_EQ(Codes(x.outcome), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(RunDeadline, QuietServiceTimesOutOnceWhileAnIdleConsumerTakes) {
  // The consumer has waited idle for the second report; the read limit after it holds once,
  // from the take.
  support::WsServer server(Pki().paths(), {step::Read(), step::Text(Report(1)), step::Hold(50ms),
                                           step::Text(Report(2)), step::Hold(support::kHang)});
  auto c = client::NewWebsocket(server.Endpoint(), Trusting({.read = 1s}));
  ASSERT_TRUE(c) << c.error().text;
  std::chrono::steady_clock::time_point shown;
  const Outcome out = Consume(**c, Req(), [&shown] { shown = std::chrono::steady_clock::now(); });
  const auto quiet = std::chrono::steady_clock::now() - shown;
  ASSERT_TRUE(out.result);
  EXPECT_EQ(Codes(out), (std::vector<std::int64_t>{1, 2}));
  EXPECT_GE(quiet, 900ms);
  EXPECT_LT(quiet, 1800ms);
}

TEST(RunMessages, UndecodableOnesAreDropped) {
  support::WsServer server(
      Pki().paths(),
      {step::Read(), step::Text(""), step::Binary(" \n\t "), step::Text("nope"),
       step::Binary("[1]"), step::Text(R"({"code":"200"})"), step::Binary(Report(1) + Report(2)),
       step::Text("null"), step::Binary("{}"), step::Text("\xff{}"),
       step::Text(R"({"server":"\u00e9","code":4,"reconciled":true} trailing)"),
       step::CloseEmpty()});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result);
  ASSERT_EQ(Codes(x.outcome), (std::vector<std::int64_t>{1, 0, 0, 4}));
  EXPECT_EQ(x.outcome.reports[0].Server, "s1");
  EXPECT_EQ(x.outcome.reports[1].Server, "");
  // Reports are filled again once shown: the third reuses the first's, and shows none of it.
  EXPECT_EQ(x.outcome.reports[2].Server, "");
  EXPECT_EQ(x.outcome.reports[3].Server, "\xc3\xa9");
  EXPECT_TRUE(x.outcome.reports[3].Reconciled);
}

TEST(RunMessages, FragmentsAndPingsOnTheWay) {
  const std::string json = R"({"message":")" + std::string(5000, 'm') + R"(","code":11})";
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < json.size(); i += 50) parts.push_back(json.substr(i, 50));
  support::WsServer server(Pki().paths(), {step::Read(), step::Fragmented(parts),
                                           step::Close(1000, ""), step::Collect()});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result);
  ASSERT_EQ(Codes(x.outcome), std::vector<std::int64_t>{11});
  EXPECT_EQ(x.outcome.reports[0].Message, std::string(5000, 'm'));
  // One pong per ping, same payload, and no close frame.
  ASSERT_EQ(x.record.frames.size(), parts.size() - 1);
  for (const auto& f : x.record.frames) {
    EXPECT_EQ(f.opcode, 0xA);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, "between");
  }
}

TEST(RunMessages, TwentyMegabytesArriveWhole) {
  const std::string big(20 * 1024 * 1024, 'z');
  support::WsServer server(
      Pki().paths(),
      {step::Read(), step::Text(R"({"message":")" + big + R"(","code":20})"), step::CloseEmpty()});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result);
  ASSERT_EQ(x.outcome.reports.size(), 1u);
  EXPECT_EQ(x.outcome.reports[0].Code, 20);
  EXPECT_TRUE(x.outcome.reports[0].Message == big);
}

TEST(RunMessages, ReportInTheSameSegmentAsTheAnswer) {
  support::WsServer server(Pki().paths(), {step::Read(), step::CloseEmpty()},
                           {.answer = [](std::string_view key) {
                             return support::SwitchingAnswer(key) +
                                    support::Encode({.opcode = 0x1, .payload = Report(101)});
                           }});
  Exchange x(server);
  ASSERT_TRUE(x.outcome.result);
  EXPECT_EQ(Codes(x.outcome), std::vector<std::int64_t>{101});
  ASSERT_EQ(x.record.messages.size(), 1u);
  EXPECT_EQ(x.record.messages[0], protocol::MarshalRequest(Req()));
}

TEST(RunWrite, BrokenConnectionGivesTheWriteError) {
  // The reset waits until the client has its connection, so it cannot hit the handshake.
  std::promise<void> connected;
  auto go = connected.get_future().share();
  support::WsServer server(Pki().paths(),
                           {step::Call([go] { go.wait_for(support::kHang); }), step::Reset()});
  auto c = client::NewWebsocket(server.Endpoint(), Trusting());
  connected.set_value();
  ASSERT_TRUE(c) << c.error().text;
  server.Wait();  // the reset has been sent, and loopback delivers it at once
  auto out = Consume(**c, Req());
  ASSERT_FALSE(out.result);
  EXPECT_THAT(out.result.error().text, StartsWith("write: "));
  EXPECT_THAT(out.reports, IsEmpty());
}

TEST(RunWrite, DeadlineGivesATimeOutWithoutTheToken) {
  // A peer that reads nothing through a narrow window: a request of 1 MB, ten times what the
  // connection takes in, blocks at once, however fast the client builds it. The hold outlasts
  // the client's work and is cut short when the test ends.
  std::string token = "secret-token-";
  token.resize(1024 * 1024, 'k');
  support::WsServer server(Pki().paths(), {step::Hold(support::kHang)}, {.small_window = true});
  auto c = client::NewWebsocket(server.Endpoint(), Trusting({.write = 200ms}));
  ASSERT_TRUE(c) << c.error().text;
  auto out = Consume(**c, Req(token));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().text, "write: timed out");
  EXPECT_THAT(out.result.error().text, Not(HasSubstr("secret-token")));
  EXPECT_THAT(out.reports, IsEmpty());
}

}  // namespace ws_test
}  // namespace
