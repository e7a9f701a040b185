// The whole client, with a fault at every step of its byte stream in turn: the dial, the proxy's
// negotiation, the TLS handshake, the opening handshake, the request, and a stream of reports
// with pings and fragments in it. Whatever the step and the fault, the outcome is one the program
// promises: connecting fails, sending fails, or the stream ends with every report that arrived
// whole before the fault, in order, and no other. Each run streams as the program does, confined
// once connected, in a child process of its own (but in the sanitizer builds, which have no
// confinement).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/ws.hpp"
#include "main/runloop.hpp"
#include "sandbox/lockdown.hpp"
#include "sandbox/table.hpp"
#include "support/fault_relay.hpp"
#include "support/ws_server.hpp"

namespace {
namespace fault_loop_test {

using namespace std::chrono_literals;
using support::RelayFault;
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
  settings.roots = tls::TrustRoots{.files = {Pki().paths().ca_cert.string()}};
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
  Outcome out{Outcome::Kind::kEnded, "", {}};
  const auto ran = app::Stream(
      **c, **req, [&out](const protocol::Response& r) { out.servers.push_back(r.Server); },
      [] { (void)sandbox::Lockdown(); });
  if (!ran) {
    out.kind = Outcome::Kind::kSendFailed;
    out.error = ran.error().text;
  }
  return out;
}

// Each text with its length before it.
void Put(std::string& to, std::string_view text) {
  to += std::to_string(text.size()) + ":";
  to += text;
}

std::string Take(std::string_view& from) {
  const auto colon = from.find(':');
  if (colon == std::string_view::npos) return {};
  const std::size_t size = std::stoul(std::string(from.substr(0, colon)));
  std::string text(from.substr(colon + 1, size));
  from.remove_prefix(std::min(from.size(), colon + 1 + size));
  return text;
}

// RunClient in a child process of its own, forked while this process still has one thread: before
// the peers start theirs, since a lock that one of them held at the fork (OpenSSL's random
// generator's, say) would stay locked in the child for good. The child waits for the relay's
// port, runs, and sends its outcome back through a pipe. A child that dies (SIGSYS from a call
// the filter does not allow) fails the test with the signal's number. The sanitizer builds have no
// confinement, and their runtimes would meet a forked child that starts threads: RunClient runs
// here.
class ClientProcess {
 public:
  ClientProcess(Role role, const client::Limits& limits) : role_(role), limits_(limits) {
    if (!sandbox::detail::InThisBuild()) return;
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(threads, 1) << "the client's process is forked beside other threads";
    if (::pipe(down_) != 0 || ::pipe(up_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
      ::close(down_[0]);
      ::close(up_[1]);
      return;
    }
    ::close(down_[1]);
    ::close(up_[0]);
    std::uint16_t port = 0;
    if (::read(down_[0], &port, sizeof port) != sizeof port || port == 0) ::_exit(0);
    const Outcome out = RunClient(role, port, limits);
    std::string bytes;
    Put(bytes, std::to_string(static_cast<int>(out.kind)));
    Put(bytes, out.error);
    for (const auto& server : out.servers) Put(bytes, server);
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = ::write(up_[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(2);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }

  ~ClientProcess() {
    // A child still waiting for its port is told to end.
    for (int fd : {down_[1], up_[0]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) Reap();
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  Outcome Run(std::uint16_t port) {
    if (!sandbox::detail::InThisBuild()) return RunClient(role_, port, limits_);
    if (pid_ < 0) return {Outcome::Kind::kConnectFailed, "the client's process: no fork", {}};
    if (::write(down_[1], &port, sizeof port) != sizeof port) {
      return {Outcome::Kind::kConnectFailed, "the client's process: no port", {}};
    }
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(up_[0], buf, sizeof buf)) != 0;) {
      if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    const int status = Reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "the client's process "
                    << (WIFSIGNALED(status)
                            ? "was killed by signal " + std::to_string(WTERMSIG(status))
                            : "exited with " + std::to_string(WEXITSTATUS(status)));
      return {Outcome::Kind::kSendFailed, "no outcome", {}};
    }
    std::string_view rest = bytes;
    Outcome out;
    out.kind = static_cast<Outcome::Kind>(std::stoi(Take(rest)));
    out.error = Take(rest);
    while (!rest.empty()) out.servers.push_back(Take(rest));
    return out;
  }

 private:
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return status;
  }

  Role role_;
  client::Limits limits_;
  pid_t pid_ = -1;
  int down_[2] = {-1, -1};  // the port, to the child
  int up_[2] = {-1, -1};    // the outcome, from the child
};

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

class FaultAtEveryStep : public ::testing::TestWithParam<std::tuple<Role, RelayFault>> {};

// One run of the whole client through a relay that puts `fault` at step `n`.
struct Attempt {
  Outcome out;
  support::RelayLog log;
  std::string error;  // why the peers could not run; empty when they did
};

Attempt RunOnce(Role role, RelayFault fault, int n, const Stream& stream,
                const client::Limits& limits) {
  Attempt a;
  ClientProcess client(role, limits);
  support::ServerOptions options;
  options.answer = support::SwitchingAnswer;
  support::WsServer server(Pki().paths(), stream.script, options);
  support::FaultRelay relay(role, server.port(), n, fault);
  a.error = server.error() + relay.error();
  if (!a.error.empty()) return a;
  a.out = client.Run(relay.port());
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
  const client::Limits base = fault == RelayFault::kStall ? quick : client::Limits{30s, 30s, 30s};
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
          fault == RelayFault::kStall && !a.log.faulted &&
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
        EXPECT_EQ(out.servers, std::vector<std::string>(
                                   at_most.begin(), at_most.begin() + static_cast<std::ptrdiff_t>(
                                                                          out.servers.size())));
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

std::string Name(const ::testing::TestParamInfo<std::tuple<Role, RelayFault>>& info) {
  static const std::map<Role, std::string> roles = {
      {Role::kDirect, "Direct"}, {Role::kHttpConnect, "HttpConnect"}, {Role::kSocks5, "Socks5"}};
  static const std::map<RelayFault, std::string> faults = {{RelayFault::kReset, "Reset"},
                                                           {RelayFault::kEnd, "End"},
                                                           {RelayFault::kStall, "Stall"},
                                                           {RelayFault::kCorrupt, "Corrupt"}};
  return roles.at(std::get<0>(info.param)) + faults.at(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    AllRoutes, FaultAtEveryStep,
    ::testing::Combine(::testing::Values(Role::kDirect, Role::kHttpConnect, Role::kSocks5),
                       ::testing::Values(RelayFault::kReset, RelayFault::kEnd, RelayFault::kStall,
                                         RelayFault::kCorrupt)),
    Name);

}  // namespace fault_loop_test
}  // namespace
