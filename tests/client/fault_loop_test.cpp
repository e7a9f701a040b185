// The whole client, with a fault at every step of its byte stream in turn: the dial, the proxy's
// negotiation, the TLS handshake, the opening handshake, the request, and a stream of reports
// with pings and fragments in it. Whatever the step and the fault, the outcome is one the program
// promises: connecting fails, sending fails, or the stream ends with every report that arrived
// whole before the fault, in order, and no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/ws.hpp"
#include "support/fault_relay.hpp"
#include "support/ws_server.hpp"

namespace {

using namespace std::chrono_literals;
using support::Fault;
using support::Role;

constexpr std::string_view kFarHost = "status.tovu.example";

const support::TestPki& Pki() {
  static const support::TestPki pki({"127.0.0.1", std::string(kFarHost)});
  return pki;
}

// A report whose JSON text is exactly `size` bytes long, so that the TLS record that carries its
// last frame has a length of its own.
std::string Report(std::string_view server, std::size_t size) {
  std::string json = R"({"server":")" + std::string(server) + R"(","code":200,"message":")";
  json.append(size - json.size() - 2, 'p');
  return json + "\"}";
}

// What the service sends after the request, and the record length that completes each report.
struct Stream {
  std::vector<support::Step> script;
  std::vector<std::string> servers;
  std::vector<std::size_t> last_record;  // TLS 1.3: header, frame, content type and tag
};

Stream Reports() {
  namespace step = support::step;
  Stream s;
  const auto record = [](const support::Frame& f) { return 5 + support::Encode(f).size() + 17; };
  const auto add = [&](std::string server, const support::Frame& last) {
    s.servers.push_back(std::move(server));
    s.last_record.push_back(record(last));
  };
  s.script.push_back(step::Read());

  const std::string first = Report("text.x", 2000);
  s.script.push_back(step::Text(first));
  add("text.x", {.opcode = 0x1, .payload = first});

  s.script.push_back(step::Send({.opcode = 0x9, .payload = "hb1"}));
  s.script.push_back(step::Send({.opcode = 0x9, .payload = "hb2"}));

  // One report in three fragments, a ping between the first two.
  const std::string split = Report("fragmented.x", 2100);
  const support::Frame parts[] = {{.fin = false, .opcode = 0x1, .payload = split.substr(0, 600)},
                                  {.fin = false, .opcode = 0x0, .payload = split.substr(600, 700)},
                                  {.fin = true, .opcode = 0x0, .payload = split.substr(1300)}};
  s.script.push_back(step::Send(parts[0]));
  s.script.push_back(step::Send({.opcode = 0x9, .payload = "between"}));
  s.script.push_back(step::Send(parts[1]));
  s.script.push_back(step::Send(parts[2]));
  add("fragmented.x", parts[2]);

  const std::string binary = Report("binary.x", 2200);
  s.script.push_back(step::Binary(binary));
  add("binary.x", {.opcode = 0x2, .payload = binary});

  const std::string last = Report("last.x", 2300);
  s.script.push_back(step::Text(last));
  add("last.x", {.opcode = 0x1, .payload = last});

  s.script.push_back(step::Close(1000, "done"));
  return s;
}

struct Outcome {
  enum class Kind { kConnectFailed, kSendFailed, kEnded } kind = Kind::kEnded;
  std::string error;
  std::vector<std::string> servers;  // of the reports taken off the queue, in order
};

Outcome RunClient(Role role, std::uint16_t relay_port, const client::Limits& limits) {
  client::Settings settings;
  settings.limits = limits;
  settings.roots = net::TrustRoots{.files = {Pki().paths().ca_cert.string()}};
  std::string endpoint = "wss://127.0.0.1:" + std::to_string(relay_port);
  std::optional<std::string> proxy;
  if (role != Role::kDirect) {
    endpoint = "wss://" + std::string(kFarHost);
    proxy = (role == Role::kSocks5 ? "socks5://127.0.0.1:" : "http://127.0.0.1:") +
            std::to_string(relay_port);
  }
  settings.environment = [proxy](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTPS_PROXY") return proxy;
    return std::nullopt;
  };

  auto c = client::NewWebsocket(endpoint, settings);
  if (!c) return {Outcome::Kind::kConnectFailed, c.error().text, {}};
  auto req = protocol::NewRequest(tovu::Secret("tok"), "cdn", "name", "ns");
  chan::Channel<protocol::Response> queue;
  tovu::Result<void> ran;
  std::thread receiver([&] { ran = (*c)->Run(client::ResponseSender(queue), **req); });
  Outcome out{Outcome::Kind::kEnded, "", {}};
  while (auto report = queue.Take()) out.servers.push_back(report->Server);
  receiver.join();
  if (!ran) {
    out.kind = Outcome::Kind::kSendFailed;
    out.error = ran.error().text;
  }
  return out;
}

// The servers of the reports whose last record is among `records`, in the order sent.
std::vector<std::string> Whole(const Stream& s, const std::vector<std::size_t>& records) {
  std::vector<std::string> servers;
  std::size_t next = 0;
  for (std::size_t length : records) {
    if (next < s.last_record.size() && length == s.last_record[next]) {
      servers.push_back(s.servers[next]);
      ++next;
    }
  }
  return servers;
}

class FaultAtEveryStep : public ::testing::TestWithParam<std::tuple<Role, Fault>> {};

// One run of the whole client through a relay that puts `fault` at step `n`.
struct Attempt {
  Outcome out;
  support::RelayLog log;
  std::string error;  // why the peers could not run; empty when they did
};

Attempt RunOnce(Role role, Fault fault, int n, const Stream& stream, const client::Limits& limits) {
  Attempt a;
  support::ServerOptions options;
  options.answer = support::SwitchingAnswer;
  support::WsServer server(Pki().paths(), stream.script, options);
  support::FaultRelay relay(role, server.port(), n, fault);
  a.error = server.error() + relay.error();
  if (!a.error.empty()) return a;
  a.out = RunClient(role, relay.port(), limits);
  a.log = relay.Wait();
  return a;
}

const std::vector<std::string> kAllReports = {"text.x", "fragmented.x", "binary.x", "last.x"};

TEST_P(FaultAtEveryStep, EveryOutcomeIsOneThatTheProgramPromises) {
  ASSERT_EQ(Pki().error(), "");
  const auto [role, fault] = GetParam();
  const Stream stream = Reports();
  // A stall lasts until the client's own limit: short ones keep the loop quick. Elsewhere the
  // limits are long enough never to be met, so a run that takes that long has hung.
  const client::Limits quick{300ms, 300ms, 300ms};
  const client::Limits base = fault == Fault::kStall ? quick : client::Limits{30s, 30s, 30s};
  bool clean_run = false;
  for (int n = 1; n <= 200 && !clean_run; ++n) {
    SCOPED_TRACE("fault at step " + std::to_string(n));
    client::Limits limits = base;
    Attempt a;
    for (int retries = 0;; ++retries) {
      const auto start = std::chrono::steady_clock::now();
      a = RunOnce(role, fault, n, stream, limits);
      ASSERT_EQ(a.error, "");
      // Only a client that ignores its limits comes near this: a stall ends by them, any other
      // fault at once.
      EXPECT_LT(std::chrono::steady_clock::now() - start, support::kHang);
      ASSERT_EQ(a.log.error, "");
      // A short limit can pass on a slow or busy machine before the step comes: then the run met
      // no fault, yet did not get the whole stream. The same step again, with limits twice as
      // long, up to some 10 s.
      const bool limit_came_first =
          fault == Fault::kStall && !a.log.faulted &&
          !(a.out.kind == Outcome::Kind::kEnded && a.out.servers == kAllReports);
      if (!limit_came_first || retries == 5) break;
      limits = {2 * limits.connect, 2 * limits.write, 2 * limits.read};
    }
    const Outcome& out = a.out;
    const support::RelayLog& log = a.log;
    clean_run = !log.faulted;

    switch (out.kind) {
      case Outcome::Kind::kConnectFailed:
      case Outcome::Kind::kSendFailed:
        // One line of text for the one error line the program prints.
        EXPECT_FALSE(out.error.empty());
        EXPECT_EQ(out.error.find_first_of("\r\n"), std::string::npos) << out.error;
        EXPECT_TRUE(out.servers.empty());
        EXPECT_FALSE(clean_run) << out.error;
        break;
      case Outcome::Kind::kEnded: {
        // Every report that arrived whole before the fault, and no other. A corrupted record
        // from the client is met by the server only; reports after it may still come whole.
        const std::vector<std::size_t> before(
            log.to_client_records.begin(),
            log.to_client_records.begin() +
                static_cast<std::ptrdiff_t>(log.to_client_before_fault));
        const auto at_least = Whole(stream, before);
        const auto at_most = Whole(stream, log.to_client_records);
        ASSERT_LE(out.servers.size(), at_most.size());
        EXPECT_EQ(out.servers,
                  std::vector<std::string>(at_most.begin(), at_most.begin() + out.servers.size()));
        EXPECT_GE(out.servers.size(), at_least.size());
        break;
      }
    }
    if (clean_run) {
      // Beyond the last step: the whole stream, each report's last record seen once.
      EXPECT_EQ(out.kind, Outcome::Kind::kEnded) << out.error;
      EXPECT_EQ(out.servers, kAllReports);
      for (std::size_t length : stream.last_record) {
        EXPECT_EQ(std::count(log.to_client_records.begin(), log.to_client_records.end(), length), 1)
            << "record length " << length << " is not unique, the oracle would be wrong";
      }
    }
  }
  EXPECT_TRUE(clean_run) << "the loop never got past the last step";
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Role, Fault>>& info) {
  static const std::map<Role, std::string> roles = {
      {Role::kDirect, "Direct"}, {Role::kHttpConnect, "HttpConnect"}, {Role::kSocks5, "Socks5"}};
  static const std::map<Fault, std::string> faults = {{Fault::kReset, "Reset"},
                                                      {Fault::kEnd, "End"},
                                                      {Fault::kStall, "Stall"},
                                                      {Fault::kCorrupt, "Corrupt"}};
  return roles.at(std::get<0>(info.param)) + faults.at(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllRoutes, FaultAtEveryStep,
                         ::testing::Combine(::testing::Values(Role::kDirect, Role::kHttpConnect,
                                                              Role::kSocks5),
                                            ::testing::Values(Fault::kReset, Fault::kEnd,
                                                              Fault::kStall, Fault::kCorrupt)),
                         Name);

}  // namespace
