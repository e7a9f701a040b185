// The program as cross-built for another architecture, run under user-mode emulation, against
// the local status service on this machine: the dialogue, a stream and a refused connection.
// `make test-cross` names the program in TOVU_CROSS_EXE and the emulator command, its path first
// (words split at blanks), in TOVU_CROSS_RUNNER; without them the suite is skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {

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

}  // namespace
