// Which roots the program trusts, seen from outside: the program runs in a private mount
// namespace whose system certificate places are empty file systems, holding only what a case
// puts there. SSL_CERT_FILE replaces the bundle files and SSL_CERT_DIR the directories, each
// only its own half, as OpenSSL's own convention has it. Needs root that may make a mount
// namespace; skipped otherwise (an unprivileged container refuses it with EPERM).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace trust_roots_e2e_test {

namespace fs = std::filesystem;

constexpr unsigned kPort = TOVU_E2E_PORT;

struct Case {
  const char* name;
  bool hashed;     // the service's CA in /etc/ssl/certs as a hashed file, else as the bundle
  bool file, dir;  // SSL_CERT_FILE, SSL_CERT_DIR set, to a file and a directory of no roots
  bool trusted;    // the run streams; else the certificate is refused
};

// What the runs in the namespace found: a line per failed expectation, or why there was none.
struct Runs {
  std::string skip;
  std::vector<std::string> failures;
};

TEST(EndToEndTrustRoots, EachVariableReplacesItsOwnHalf) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  support::PortLock lock(kPort);
  ASSERT_TRUE(lock.ok());
  support::TestPki pki({"localhost", "127.0.0.1"});
  ASSERT_EQ(pki.error(), "");
  const std::string hashed = support::HashedName(pki.paths().ca_cert);
  ASSERT_NE(hashed, "");
  // Roots of the user's own, a sound file that does not include the service's CA: an
  // intermediate CA's certificate (another root made by the test kit would not do: its subject
  // is the same, and a root found by subject in the file hides one in the directories).
  support::TestPki other({"localhost"}, 0, pki::Chain::kIntermediate);
  ASSERT_EQ(other.error(), "");
  const fs::path own = pki.paths().ca_cert.parent_path() / "own";
  ASSERT_TRUE(fs::create_directory(own));
  fs::copy_file(other.paths().intermediate, own / "roots.pem");
  support::LocalService service(kPort, &pki.paths(), {.interval = std::chrono::milliseconds(0)});
  ASSERT_EQ(service.error(), "");

  const Case cases[] = {
      {"SSL_CERT_FILE alone leaves the directories", true, true, false, true},
      {"SSL_CERT_DIR alone leaves the bundle files", false, false, true, true},
      {"SSL_CERT_FILE replaces the bundle files", false, true, false, false},
      {"SSL_CERT_DIR replaces the directories", true, false, true, false},
      {"both: only the roots they name", true, true, true, false},
  };
  const std::string streamed = support::Dialogue("www") + support::kDemoWwwReports;
  const std::string refused =
      support::Dialogue("www") +
      "[error] unable to connect to server, error: tls: certificate verify failed: unable to get "
      "local issuer certificate\n";

  // The runs start from a thread of their own in a new mount namespace: their children share it,
  // and it ends with them.
  Runs runs;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      runs.skip = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      if (errno != EPERM) runs.failures.push_back(runs.skip);
      return;
    }
    // Nothing mounted here may reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      runs.failures.push_back(std::string("making / private: ") + std::strerror(errno));
      return;
    }
    // Every place the program looks for system roots, emptied.
    for (const char* place : {"/etc/ssl", "/etc/pki", "/var/lib/ca-certificates"}) {
      if (!fs::exists(place)) continue;
      if (::mount("tmpfs", place, "tmpfs", 0, "mode=0755") != 0) {
        runs.failures.push_back(std::string("mounting over ") + place + ": " +
                                std::strerror(errno));
        return;
      }
    }
    const fs::path certs = "/etc/ssl/certs";
    for (const Case& c : cases) {
      std::error_code ec;
      fs::remove_all(certs, ec);
      fs::create_directories(certs, ec);
      fs::copy_file(pki.paths().ca_cert, certs / (c.hashed ? hashed : "ca-certificates.crt"), ec);
      if (ec) {
        runs.failures.push_back(std::string(c.name) + ": placing the CA: " + ec.message());
        continue;
      }
      const auto r = support::RunProcess(
          {.exe = TOVU_E2E_EXE,
           .input = "demo-token\n1\ndemo\nwww\n",
           .env = {"SSL_CERT_FILE=" + (c.file ? (own / "roots.pem").string() : ""),
                   "SSL_CERT_DIR=" + (c.dir ? own.string() : ""), "HTTPS_PROXY=", "https_proxy="},
           .deadline = std::chrono::seconds(60)});
      const std::string& want = c.trusted ? streamed : refused;
      const int status = c.trusted ? 0 : 1;
      if (!r.failure.empty() || r.out != want || r.exitCode != status) {
        runs.failures.push_back(std::string(c.name) + ": exit " + std::to_string(r.exitCode) +
                                r.failure + ", output:\n" + r.out);
      }
    }
  });
  inside.join();
  if (!runs.skip.empty() && runs.failures.empty()) {
    GTEST_SKIP() << "a mount namespace is refused here (" << runs.skip
                 << ": root without CAP_SYS_ADMIN, as in an unprivileged container)";
  }
  for (const auto& f : runs.failures) ADD_FAILURE() << f;
}

}  // namespace trust_roots_e2e_test
}  // namespace
