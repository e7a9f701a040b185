// The whole program, confined as it streams, against a TLS peer that does what real services
// may: a full renegotiation that sends a chain with an intermediate, and a message larger than
// the memory the program may have.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include "status-service/service.hpp"
#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace tls_e2e_test {

using support::Dialogue;
using support::step::Text;

// The program under test is built to connect to wss://localhost:<kPort>.
constexpr std::uint16_t kPort = TOVU_E2E_PORT;

std::string Report(std::string_view server, std::string message = "") {
  return statussvc::MarshalResponse({.Message = std::move(message),
                                     .Server = std::string(server),
                                     .Code = 200,
                                     .Reconciled = true});
}

support::Launch Program(const pki::Paths& pki) {
  return {.exe = TOVU_E2E_EXE,
          .input = "tok\n1\nns\nname\n",
          .env = support::TrustingEnv(pki),
          .deadline = support::kHang};
}

// The peer asks for a new handshake with a ping, sends a report while the pong waits for that
// handshake, and reads the pong, which comes once the handshake is done. No resumption: the
// chain is sent again, and the program verifies it again, looking the intermediate up among
// its trusted roots (SSL_CERT_DIR names a directory) after the lockdown.
TEST(EndToEndTls, AFullRenegotiationWithAChainMidStream) {
  support::PortLock lock(kPort);
  ASSERT_TRUE(lock.ok());
  support::TestPki pki({"localhost"}, 0, pki::Chain::kIntermediate);
  ASSERT_EQ(pki.error(), "");
  const auto frame = [](std::uint8_t opcode, std::string payload) {
    return support::step::Send({.opcode = opcode, .payload = std::move(payload)});
  };
  support::ServerOptions options;
  options.port = kPort;
  options.answer = support::SwitchingAnswer;
  options.tls12_only = true;
  options.full_renegotiation = true;
  support::WsServer server(
      pki.paths(),
      {support::step::Read(), frame(0x1, Report("a.x")), support::step::Renegotiate(),
       frame(0x9, "r"), frame(0x1, Report("meanwhile.x")), support::step::Read(),
       frame(0x1, Report("b.x")), support::step::Close(1000, "")},
      options);
  ASSERT_EQ(server.error(), "");
  support::Process program(Program(pki.paths()));
  ASSERT_EQ(program.error(), "");
  const auto r = program.Finish(support::kHang);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, Dialogue("name") +
                       "              a: OK\n      meanwhile: OK\n"
                       "              b: OK\n");
  const auto records = server.Wait();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].error, "");
  ASSERT_EQ(records[0].messages.size(), 2u);
  EXPECT_EQ(records[0].messages[1], "r");  // the pong
  EXPECT_EQ(records[0].certificates_sent, 2);
}

// No size is set on a message, so the service can send one larger than the memory the program
// may have: that read fails, the stream ends as after any failed read, and every report before
// it is shown. The limit is set once the program streams, 32 MiB above what it holds then.
TEST(EndToEndTls, AMessageLargerThanTheMemoryAllowedEndsTheStream) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
#endif
  support::PortLock lock(kPort);
  ASSERT_TRUE(lock.ok());
  support::TestPki pki;
  ASSERT_EQ(pki.error(), "");
  std::atomic<pid_t> pid = 0;
  std::atomic<bool> limited = false;
  support::ServerOptions options;
  options.port = kPort;
  support::WsServer server(pki.paths(),
                           {support::step::Read(), Text(Report("a.x")), support::step::Call([&] {
                              const rlim_t now = support::AddressSpace(pid);
                              const rlimit limit{.rlim_cur = now + (32 << 20),
                                                 .rlim_max = RLIM_INFINITY};
                              limited = now != 0 && ::prlimit(pid, RLIMIT_AS, &limit, nullptr) == 0;
                            }),
                            Text(Report("big.x", std::string(64 << 20, 'm'))), Text(Report("b.x")),
                            support::step::Close(1000, "")},
                           options);
  ASSERT_EQ(server.error(), "");
  support::Process program(Program(pki.paths()));
  ASSERT_EQ(program.error(), "");
  pid = program.pid();
  const auto r = program.Finish(support::kHang);
  EXPECT_TRUE(limited);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, Dialogue("name") + "              a: OK\n");
}

}  // namespace tls_e2e_test
}  // namespace
