// The whole program against peers on this machine: the local status service, or a scripted
// WebSocket server. Bytes on standard input; exact bytes on standard output and the exit status.

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "status-service/service.hpp"
#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace runloop_e2e_test {

using support::Dialogue;
using support::step::Binary;
using support::step::Text;

// The program under test is built to connect to wss://localhost:<kPort>.
constexpr std::uint16_t kPort = TOVU_E2E_PORT;

std::string Report(std::string_view server, int code, bool reconciled) {
  return statussvc::MarshalResponse(
      {.Message = "", .Server = std::string(server), .Code = code, .Reconciled = reconciled});
}

support::ServerOptions OnOurPort(
    std::function<std::string(std::string_view key)> answer = nullptr) {
  support::ServerOptions options;
  options.port = kPort;
  options.answer = std::move(answer);
  return options;
}

// Stops process `pid` and waits until it is stopped; a signal takes effect a little after kill().
bool Stop(pid_t pid) {
  return pid > 0 && ::kill(pid, SIGSTOP) == 0 && support::WaitForState(pid, 'T');
}

class EndToEndRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.ok());
    ASSERT_EQ(pki_.error(), "");
  }

  // Runs the program with `input` on stdin, trusting the test CA.
  support::Outcome Run(std::string input) {
    return support::RunProcess({.exe = TOVU_E2E_EXE,
                                .input = std::move(input),
                                .env = support::TrustingEnv(pki_.paths()),
                                .deadline = support::kHang});
  }

  struct Case {
    const char* input;
    std::string out;
  };
  // Runs the program once per case: exact output, and exit status 0.
  void ExpectEach(std::span<const Case> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.input);
      auto r = Run(c.input);
      ASSERT_EQ(r.failure, "");
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, 0);
    }
  }

  // Every test here needs the one fixed port.
  support::PortLock lock_{kPort};
  support::TestPki pki_;
};

TEST_F(EndToEndRun, TheServiceStreamsOneLinePerServerThenCloses) {
  const Case cases[] = {
      {"demo-token\n1\ndemo\nwww\n", Dialogue("www") + support::kDemoWwwReports},
      {"demo-token\nDNS\nstaging\nstaging.tovu.example\n",
       Dialogue("staging.tovu.example") +
           "      edge-fra1: OK\n      edge-ams1: OK\n      edge-lon1: Stale\n"
           "      edge-par1: Stale\n      edge-waw1: OK\n      edge-nyc1: OK\n"
           "      edge-sfo1: OK\n      edge-sin1: OK\n      edge-syd1: OK\n"
           "      edge-gru1: OK\n"},
  };
  // Paced as in the demo, only faster.
  support::LocalService service(kPort, &pki_.paths(), {.interval = std::chrono::milliseconds(1)});
  ASSERT_EQ(service.error(), "");
  ExpectEach(cases);
}

TEST_F(EndToEndRun, TheServiceRefusesWithOneErrorReport) {
  const Case cases[] = {
      {"wrong-token\n1\ndemo\nwww\n", Dialogue("www") + "[error] 401: invalid token\n"},
      {"demo-token\n1\nnope\nwww\n", Dialogue("www") + "[error] 404: unknown namespace \"nope\"\n"},
      {"demo-token\n2\ndemo\nwww\n",
       Dialogue("www") + "[error] 404: domainzone \"www\" not found in namespace \"demo\"\n"},
  };
  support::LocalService service(kPort, &pki_.paths(), {.interval = std::chrono::milliseconds(0)});
  ASSERT_EQ(service.error(), "");
  ExpectEach(cases);
}

TEST_F(EndToEndRun, NoReportThenACloseEndsWithNothingAfterTheRule) {
  support::LocalService service(kPort, &pki_.paths(),
                                {.interval = std::chrono::milliseconds(0), .count = 0});
  ASSERT_EQ(service.error(), "");
  auto r = Run("demo-token\n1\ndemo\nwww\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, Dialogue("www"));
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(EndToEndRun, ADroppedConnectionEndsTheStreamAfterItsReports) {
  support::WsServer server(pki_.paths(),
                           {support::step::Read(), Text(Report("a.x", 200, true)),
                            Binary(Report("b.x", 200, false)), support::step::Drop()},
                           OnOurPort());
  ASSERT_EQ(server.error(), "");
  auto r = Run("tok\n1\nns\nname\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, Dialogue("name") + "              a: OK\n              b: Stale\n");
  EXPECT_EQ(r.exitCode, 0);
  auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].messages.size(), 1u);
  EXPECT_EQ(records[0].messages[0],
            R"({"token":"tok","kind":"cdn","name":"name","namespace":"ns"})");
}

// TLS 1.2: the service asks for a new handshake and pings; the program's pong is its first write
// after that, and the reports come while the new handshake waits for the service. Every report
// is shown, and the pong reaches the service.
TEST_F(EndToEndRun, ARenegotiationBeforeAPingLosesNoReport) {
  auto options = OnOurPort();
  options.tls12_only = true;
  support::WsServer server(
      pki_.paths(),
      {support::step::Read(), support::step::Renegotiate(),
       support::step::Pings(1, std::chrono::milliseconds(200)), Text(Report("a.x", 200, true)),
       Binary(Report("b.x", 200, false)), support::step::Close(1000, ""), support::step::Collect()},
      options);
  ASSERT_EQ(server.error(), "");
  auto r = Run("tok\n1\nns\nname\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, Dialogue("name") + "              a: OK\n              b: Stale\n");
  EXPECT_EQ(r.exitCode, 0);
  auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].error, "");
  ASSERT_EQ(records[0].frames.size(), 1u);
  EXPECT_EQ(records[0].frames[0].opcode, 0xA);
  EXPECT_EQ(records[0].frames[0].payload, "hb");
}

TEST_F(EndToEndRun, UndecodableMessagesAreSkippedAndTheOrderKept) {
  support::WsServer server(
      pki_.paths(),
      {support::step::Read(), Text(Report("one", 200, true)), Text("not json"), Text(""),
       Binary("[1,2]"), Text(R"({"server":"x","code":"200"})"), Text(Report("two", 500, true)),
       Text(R"({"server":"y","reconciled":"yes"})"), Text(R"({"message":"m","code":-3})"),
       support::step::Close(1000, "done")},
      OnOurPort());
  ASSERT_EQ(server.error(), "");
  auto r = Run("tok\n1\nns\nname\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out,
            Dialogue("name") + "            one: OK\n            two: Error\n" + "[error] -3: m\n");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(EndToEndRun, AFailedConnectionPrintsTheConnectLineRightAfterTheRule) {
  // Nothing listens on the port.
  auto refused = Run("tok\n1\nns\nname\n");
  ASSERT_EQ(refused.failure, "");
  EXPECT_EQ(refused.out, Dialogue("name") + "[error] unable to connect to server, error: " +
                             "connect to 127.0.0.1:" + std::to_string(kPort) +
                             ": Connection refused\n");
  EXPECT_EQ(refused.exitCode, 1);

  // The service's certificate comes from a CA the program does not trust.
  support::TestPki other;
  ASSERT_EQ(other.error(), "");
  support::LocalService service(kPort, &other.paths(), {.interval = std::chrono::milliseconds(0)});
  ASSERT_EQ(service.error(), "");
  auto untrusted = Run("demo-token\n1\ndemo\nwww\n");
  ASSERT_EQ(untrusted.failure, "");
  EXPECT_EQ(untrusted.out, Dialogue("www") + "[error] unable to connect to server, error: " +
                               "tls: certificate verify failed: unable to get local issuer "
                               "certificate\n");
  EXPECT_EQ(untrusted.exitCode, 1);
}

TEST_F(EndToEndRun, AServerKeyBelowSecurityLevelTwoFailsTheConnection) {
  const struct {
    unsigned rsa_bits;
    std::string after_rule;
    int exit_code;
  } cases[] = {
      {1024,
       "[error] unable to connect to server, error: tls: certificate verify failed: EE "
       "certificate key too weak\n",
       1},
      {2048, "              a: OK\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rsa_bits);
    support::TestPki pki({"localhost"}, c.rsa_bits);
    ASSERT_EQ(pki.error(), "");
    support::WsServer server(
        pki.paths(),
        {support::step::Read(), Text(Report("a.x", 200, true)), support::step::Close(1000, "")},
        OnOurPort());
    ASSERT_EQ(server.error(), "");
    // The policy is the program's own: an OpenSSL configuration that would fail every
    // connection, were it read, is named and not read.
    const auto conf = pki.paths().ca_cert.parent_path() / "openssl.cnf";
    std::ofstream(conf) << "openssl_conf = init\nconfig_diagnostics = 1\n"
                           "[init]\nproviders = providers\n[providers]\nmark = mark\n"
                           "[mark]\nmodule = /nonexistent/mark.so\nactivate = 1\n";
    auto env = support::TrustingEnv(pki.paths());
    env.push_back("OPENSSL_CONF=" + conf.string());
    auto r = support::RunProcess({.exe = TOVU_E2E_EXE,
                                  .input = "tok\n1\nns\nname\n",
                                  .env = env,
                                  .deadline = support::kHang});
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, Dialogue("name") + c.after_rule);
    EXPECT_EQ(r.exitCode, c.exit_code);
  }
}

TEST_F(EndToEndRun, AFailedSendPrintsTheReceiveLineRightAfterTheRule) {
  // The peer completes the opening handshake and resets the connection before the program can
  // send its request. To be sure the reset comes first, the program is stopped while the answer
  // and the reset go out, and continued afterwards: its handshake then reads the answer that
  // arrived before the reset, and its send meets the reset.
  const auto pid_file = pki_.paths().ca_cert.parent_path() / "client.pid";
  pid_t client = 0;
  bool stopped = false;
  support::WsServer server(pki_.paths(), {support::step::Reset()},
                           OnOurPort([&](std::string_view key) {
                             std::ifstream(pid_file) >> client;
                             stopped = Stop(client);
                             return support::SwitchingAnswer(key);
                           }));
  ASSERT_EQ(server.error(), "");
  std::thread resume([&] {
    server.Wait();
    if (client > 0) ::kill(client, SIGCONT);
  });
  // The shell writes its process id and then becomes the program, keeping that id.
  auto r = support::RunProcess(
      {.exe = "/bin/sh",
       .args = {"-c", "echo $$ > \"$0\" && exec \"$1\"", pid_file.string(), TOVU_E2E_EXE},
       .input = "tok\n1\nns\nname\n",
       .env = support::TrustingEnv(pki_.paths()),
       .deadline = support::kHang});
  resume.join();
  ASSERT_EQ(r.failure, "");
  ASSERT_GT(client, 0);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(r.out, Dialogue("name") + "[error] unable to receive data, error: " +
                       "write: Connection reset by peer\n");
  EXPECT_EQ(r.exitCode, 1);
}

// A reader that goes away ends the run at the program's next write, while the service would go
// on streaming for longer than any test waits (20,000 reports 10 ms apart: 200 s, past kHang);
// by then the program is confined. What a script sees is the program's exit status 141.
TEST_F(EndToEndRun, AReaderThatGoesAwayEndsTheRunAtTheNextReport) {
  support::LocalService service(kPort, &pki_.paths(),
                                {.interval = std::chrono::milliseconds(10), .count = 20'000});
  ASSERT_EQ(service.error(), "");
  auto r = support::RunProcess(
      {.exe = "/bin/sh",
       .args = {"-c", "exec 3>&1; { \"$0\" 3>&-; printf '<exit %d>' $? >&3; } | head -n 5",
                TOVU_E2E_EXE},
       .input = "demo-token\n1\ndemo\nwww\n",
       .env = support::TrustingEnv(pki_.paths()),
       .deadline = support::kHang});
  ASSERT_EQ(r.failure, "");
  EXPECT_FALSE(r.killed);
  // Five lines: the prompts take four (their own line ends and the rule's), then one report.
  const std::string all = Dialogue("www") + support::kDemoWwwReports;
  std::size_t cut = 0;
  for (int line = 0; line < 5; ++line) cut = all.find('\n', cut) + 1;
  EXPECT_EQ(r.out, all.substr(0, cut) + "<exit 141>");
}

// ^Z at the token prompt in a job-control shell, and `fg`: the shell gets an echoing terminal
// while the program is stopped, the prompt comes again with the input hidden, and the token is
// what was typed after it. The shell's terminal is NOFLSH, so what was typed before the stop is
// dropped by the program, not by the kernel's flush.
// Left out of the ThreadSanitizer run, as the terminal dialogue is (tests/CMakeLists.txt).
class EndToEndJobControl : public EndToEndRun {};

TEST_F(EndToEndJobControl, AStopAtTheTokenPromptGivesTheTerminalBackAndTheTokenIsTypedAfresh) {
  support::WsServer server(pki_.paths(), {support::step::Read(), Text(Report("a.x", 200, true))},
                           OnOurPort());
  ASSERT_EQ(server.error(), "");
  support::Process shell(
      {.exe = "/bin/sh",
       .args = {"-mc",
                "stty noflsh; \"$0\"; printf '<stopped %d>' $?; IFS= read -r line; fg; "
                "printf '<gone %d>' $?",
                TOVU_E2E_EXE},
       .env = support::TrustingEnv(pki_.paths()),
       .terminal = support::Terminal::kAll});
  ASSERT_EQ(shell.error(), "");
  const auto echoes = [&shell] {
    termios t{};
    EXPECT_EQ(::tcgetattr(shell.terminal(), &t), 0);
    return (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(shell.WaitFor("Tovu Token: ", support::kHang)) << shell.Output();
  EXPECT_FALSE(echoes());
  ASSERT_TRUE(shell.Type("abc\x1a"));
  ASSERT_TRUE(shell.WaitFor("<stopped 148>", support::kHang)) << shell.Output();  // 128 + SIGTSTP
  EXPECT_TRUE(echoes());
  ASSERT_TRUE(shell.Type("\n"));  // the shell's read; then `fg`
  ASSERT_TRUE(shell.WaitFor("\r\nTovu Token: ", support::kHang)) << shell.Output();
  EXPECT_FALSE(echoes());
  for (const auto& [keys, next] :
       {std::pair{"xyz\n", "[default 1]: "}, std::pair{"1\n", "Namespace: "},
        std::pair{"ns\n", "Resource Name: "}}) {
    ASSERT_TRUE(shell.Type(keys));
    ASSERT_TRUE(shell.WaitFor(next, support::kHang)) << shell.Output();
  }
  ASSERT_TRUE(shell.Type("name\n"));
  const auto end = shell.Finish(support::kHang);
  EXPECT_FALSE(end.killed);
  EXPECT_TRUE(end.out.ends_with("              a: OK\r\n<gone 0>")) << end.out;
  EXPECT_EQ(end.out.find("abc"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("xyz"), std::string::npos) << end.out;
  EXPECT_TRUE(echoes());
  const auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].messages.size(), 1u);
  EXPECT_EQ(records[0].messages[0],
            R"({"token":"xyz","kind":"cdn","name":"name","namespace":"ns"})");
}

}  // namespace runloop_e2e_test
}  // namespace
