// The program as cross-built for another architecture, run under user-mode emulation, against
// the local status service on this machine: the dialogue, a stream and a refused connection; and,
// since the emulator has no seccomp filters, the calls of a whole stream as the emulator traces
// them, checked against the filter's table.
// `make test-cross` names the program in TOVU_CROSS_EXE and the emulator command, its path first
// (words split at blanks), in TOVU_CROSS_RUNNER; without them the suite is skipped.

#include <gtest/gtest.h>
#include <seccomp.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "sandbox/table.hpp"
#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace cross_e2e_test {

// The program under test is built to connect to wss://localhost:<kPort>.
constexpr unsigned kPort = TOVU_E2E_PORT;

using support::kPrompts;
using support::Rule;

class EndToEndCross : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TOVU_CROSS_EXE");
    const char* runner = std::getenv("TOVU_CROSS_RUNNER");
    if (exe == nullptr || *exe == '\0' || runner == nullptr || *runner == '\0') {
      GTEST_SKIP() << "TOVU_CROSS_EXE and TOVU_CROSS_RUNNER are not set (make test-cross)";
    }
    std::istringstream words(runner);
    for (std::string w; words >> w;) command_.push_back(w);
    command_.push_back(exe);
    ASSERT_TRUE(lock_.emplace(kPort).ok());
    ASSERT_EQ(pki_.emplace().error(), "");
  }

  support::Outcome Run(std::optional<std::string> input) {
    return support::RunProcess({.exe = command_.front(),
                                .args = {command_.begin() + 1, command_.end()},
                                .input = std::move(input),
                                .env = support::TrustingEnv(pki_->paths()),
                                .deadline = support::kHang});
  }

  std::filesystem::path Temp(std::string_view name) const {
    return pki_->paths().ca_cert.parent_path() / name;
  }

  std::vector<std::string> command_;
  // Made once the suite is known to run.
  std::optional<support::PortLock> lock_;
  std::optional<support::TestPki> pki_;
};

TEST_F(EndToEndCross, TheDialogueEndsWithTheRuleAndOneErrorLine) {
  const struct {
    std::optional<std::string> input;
    std::string out;
  } cases[] = {
      {std::nullopt, kPrompts + Rule(15) + "[error] token must be provided\n"},
      {" \ttok \r\nDNS\n\nab\xC3\xA9\n",
       kPrompts + Rule(19) + "[error] namespace must be provided\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(no input)"));
    auto r = Run(c.input);
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(EndToEndCross, TheServiceStreamsOneLinePerServerThenCloses) {
  support::LocalService service(kPort, &pki_->paths(), {.interval = std::chrono::milliseconds(1)});
  ASSERT_EQ(service.error(), "");
  auto r = Run("demo-token\n1\ndemo\nwww\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, kPrompts + Rule(18) + support::kDemoWwwReports);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(EndToEndCross, ARefusedConnectionPrintsTheConnectLine) {
  // Nothing listens on the port.
  auto r = Run("tok\n1\nns\nname\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, kPrompts + Rule(19) + "[error] unable to connect to server, error: " +
                       "connect to 127.0.0.1:" + std::to_string(kPort) + ": Connection refused\n");
  EXPECT_EQ(r.exitCode, 1);
}

// Whatever the emulator's build, its trace names each call after the process id: "<pid> name(".
TEST_F(EndToEndCross, AfterTheLockdownEveryCallIsOneTheFilterAllows) {
  support::LocalService service(kPort, &pki_->paths(), {.interval = std::chrono::milliseconds(1)});
  ASSERT_EQ(service.error(), "");
  // The trace goes to stderr; stdout and stderr both to the one file.
  const auto trace = Temp("trace");
  std::vector<std::string> args(command_.begin() + 1, command_.end());
  args.insert(args.begin(), "-strace");
  support::Process program({.exe = command_.front(),
                            .args = args,
                            .input = "demo-token\n1\ndemo\nwww\n",
                            .env = support::TrustingEnv(pki_->paths()),
                            .log = trace});
  ASSERT_EQ(program.error(), "");
  const auto r = program.Finish(std::chrono::seconds(120));
  EXPECT_EQ(r.exitCode, 0);
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The trace interleaves with the report lines, each written whole.
  std::istringstream reports(support::kDemoWwwReports);
  for (std::string line; std::getline(reports, line);) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
  }

  struct Call {
    std::string name;
    std::string line;  // from the name to the line's end
  };
  std::vector<Call> calls;
  const std::regex call("(^|[^0-9])" + std::to_string(program.pid()) + " ([a-z0-9_]+)\\(");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator();
       ++it) {
    const auto at = static_cast<std::size_t>(it->position(2));
    calls.push_back({(*it)[2], text.substr(at, text.find('\n', at) - at)});
  }
  // The lockdown begins by asking the kernel what its seccomp can do; the emulator has none, and
  // the run goes on unconfined. On a machine, every call from there on is the filter's, but for
  // the few that load it (prctl, seccomp).
  std::size_t start = 0;
  for (std::size_t i = 0; i < calls.size() && start == 0; ++i) {
    if (calls[i].name != "seccomp") continue;
    start = i + 1;
    while (start < calls.size() &&
           (calls[start].name == "seccomp" || calls[start].name == "prctl")) {
      ++start;
    }
  }
  ASSERT_GT(start, 0u) << "no lockdown in the trace";
  std::set<std::string> allowed;
  std::set<std::string> no_exec;
  for (const auto& rule : sandbox::detail::Rules()) {
    // A refused or killing call would have failed or ended the run, not run: the program makes
    // none of them. A call the architecture lacks resolves to a negative stand-in, or to none.
    using sandbox::detail::Kill, sandbox::detail::Refuse;
    if (seccomp_syscall_resolve_name_arch(SCMP_ARCH_AARCH64, std::string(rule.call).c_str()) < 0 ||
        std::holds_alternative<Refuse>(rule.action) || std::holds_alternative<Kill>(rule.action)) {
      continue;
    }
    allowed.emplace(rule.call);
    if (std::holds_alternative<sandbox::detail::AllowWithoutExec>(rule.action)) {
      no_exec.emplace(rule.call);
    }
  }
  ASSERT_FALSE(allowed.contains("poll"));  // the table is read for arm64, not for this machine
  std::set<std::string> seen;
  for (std::size_t i = start; i < calls.size(); ++i) {
    const auto& c = calls[i];
    seen.insert(c.name);
    EXPECT_TRUE(allowed.contains(c.name)) << "not allowed: " << c.line;
    if (no_exec.contains(c.name)) {
      EXPECT_EQ(c.line.find("PROT_EXEC"), std::string::npos) << c.line;
    }
  }
  // The stream itself was traced: the request sent, the socket read, the screen written, the end.
  // (A wait for the socket comes only when the reports are slower than the reader.)
  for (const char* name : {"sendto", "read", "write", "exit_group"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
}

}  // namespace cross_e2e_test
}  // namespace
