// The release program, linked statically, alone in an empty root (chroot): no C library, no
// host files, only the program, etc/resolv.conf and one CA bundle. Each test runs in a network
// namespace of its own, where the local status service listens on the program's port and
// dnsmasq on 127.0.0.1:53 is the only source of the service's name. Needs root (CI runs as
// root) that may make a network namespace and chroot; skipped otherwise (an unprivileged
// container refuses both with EPERM). Not built in the sanitizer builds, whose programs are
// dynamic.
//
// EndToEndEmptyRootCross runs the arm64 build the same way under qemu-aarch64-static, copied into
// the root; `make test-cross` names the build in TOVU_CROSS_DNS_EXE and the emulator in
// TOVU_CROSS_STATIC_RUNNER.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace empty_root_e2e_test {

namespace fs = std::filesystem;
using support::kPrompts;
using support::Rule;

// The programs under test are built for wss://localhost:<kPort> and wss://<kDnsName>:<kPort>.
constexpr unsigned kPort = TOVU_E2E_PORT;

#ifdef TOVU_E2E_DNS_EXE
constexpr char kDnsName[] = TOVU_E2E_DNS_NAME;

// Moves this thread, and so the threads and children it starts, into a new network namespace
// with its loopback up; moves it back when destroyed. ok() tells whether the move succeeded.
class OwnNetwork {
 public:
  OwnNetwork() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      error_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      refused_ = errno == EPERM;
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
      error_ = std::string("bringing up lo: ") + std::strerror(errno);
    }
    if (s >= 0) ::close(s);
  }
  ~OwnNetwork() {
    if (entered_) ::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) ::close(saved_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;
  const std::string& error() const { return error_; }
  /// True when the system refused the namespace (EPERM): root without CAP_SYS_ADMIN, as in an
  /// unprivileged container.
  bool refused() const { return refused_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  bool refused_ = false;
  std::string error_;
};

// dnsmasq on 127.0.0.1:53 that knows kDnsName as 127.0.0.1 and nothing else: no hosts file, no
// upstream server. Ready once it has logged that it started; stopped and reaped when destroyed.
// No pid file: the tests share one /var/run, and instances started side by side raced on
// /var/run/dnsmasq.pid ("File exists") and refused to start.
class Dns {
 public:
  Dns()
      : process_({.exe = "/usr/sbin/dnsmasq",
                  .args = {"--keep-in-foreground", "--log-facility=/dev/stdout",
                           "--conf-file=/dev/null", "--pid-file", "--no-hosts", "--no-resolv",
                           "--bind-interfaces", "--listen-address=127.0.0.1",
                           std::string("--address=/") + kDnsName + "/127.0.0.1"},
                  .dieWithUs = true}) {
    if (!process_.error().empty()) {
      error_ = "starting /usr/sbin/dnsmasq: " + process_.error();
    } else if (!process_.WaitFor("started,", support::kHang)) {
      error_ = "dnsmasq did not start: " + process_.Output();
    }
  }
  ~Dns() { process_.Stop(SIGTERM, support::kHang); }
  Dns(const Dns&) = delete;
  Dns& operator=(const Dns&) = delete;
  const std::string& error() const { return error_; }

 private:
  support::Process process_;
  std::string error_;
};

std::string Copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec ? "copying " + from.string() + " to " + to.string() + ": " + ec.message() : "";
}

std::string Write(const fs::path& to, const std::string& text) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? "" : "writing " + to.string() + " failed";
}

// True when chroot(2) into `root` fails with EPERM. Tried in a child, which ends at once.
bool ChrootRefused(const fs::path& root) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(::chroot(root.c_str()) == 0 ? 0 : errno == EPERM ? 1 : 2);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// One empty root in its own network namespace, the service's name in its DNS server, and a
// certificate for both names for the local status service, which a test starts when it needs it.
class EmptyRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and chroot";
    std::string tmpl = (fs::temp_directory_path() / "tovu-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (ChrootRefused(root_)) {
      GTEST_SKIP() << "chroot is refused here (EPERM: root without CAP_SYS_CHROOT, as in an "
                      "unprivileged container)";
    }
    if (net_.emplace().refused()) {
      GTEST_SKIP() << "a network namespace is refused here (" << net_->error()
                   << ": root without CAP_SYS_ADMIN, as in an unprivileged container)";
    }
    ASSERT_EQ(net_->error(), "");
    ASSERT_EQ(dns_.emplace().error(), "");
    ASSERT_EQ(pki_.emplace(std::vector<std::string>{kDnsName, "localhost"}).error(), "");
    ASSERT_EQ(Write(root_ / "etc/resolv.conf", "nameserver 127.0.0.1\n"), "");
    ASSERT_EQ(Copy(pki_->paths().ca_cert, root_ / "etc/ssl/certs/ca-certificates.crt"), "");
  }

  // The local status service on the program's port.
  std::string Serve() {
    service_.emplace(kPort, &pki_->paths(),
                     statussvc::Options{.interval = std::chrono::milliseconds(1)});
    return service_->error();
  }

  void TearDown() override {
    service_.reset();
    dns_.reset();
    net_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // The program at `inside` in the root, started there by chroot (through `runner` first when
  // given, also inside the root), with the demo's answers and `env` as its whole environment:
  // nothing of the caller's trust settings, proxies or loader settings reaches it.
  support::Outcome Run(const std::string& inside, std::vector<std::string> env = {},
                       const std::string& runner = "") {
    std::vector<std::string> args = {root_.string()};
    if (!runner.empty()) args.push_back(runner);
    args.push_back(inside);
    return support::RunProcess({.exe = "/usr/sbin/chroot",
                                .args = std::move(args),
                                .input = "demo-token\n1\ndemo\nwww\n",
                                .env = std::move(env),
                                .onlyEnv = true,
                                .deadline = support::kHang});
  }

  // The executable `from`, at `inside` in the root.
  std::string Place(const fs::path& from, const std::string& inside) {
    const fs::path to = root_ / inside;
    if (auto e = Copy(from, to); !e.empty()) return e;
    return ::chmod(to.c_str(), 0755) == 0 ? "" : "chmod " + to.string() + " failed";
  }

  const std::string kStreamed = kPrompts + Rule(18) + support::kDemoWwwReports;

  fs::path root_;
  std::optional<OwnNetwork> net_;
  std::optional<Dns> dns_;
  std::optional<support::TestPki> pki_;
  std::optional<support::LocalService> service_;
};

class EndToEndEmptyRoot : public EmptyRoot {
 protected:
  // `exe`, alone in the root, streams the whole run from the local service and exits 0.
  void ExpectAWholeRun(const char* exe) {
    ASSERT_EQ(Serve(), "");
    ASSERT_EQ(Place(exe, "tovu-status"), "");
    auto r = Run("/tovu-status");
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, kStreamed);
    EXPECT_EQ(r.exitCode, 0);
  }
};

TEST_F(EndToEndEmptyRoot, ThePlaceOfTheServiceComesFromDnsAlone) {
  ExpectAWholeRun(TOVU_E2E_DNS_EXE);
}

TEST_F(EndToEndEmptyRoot, LocalhostNeedsNoHostsFile) { ExpectAWholeRun(TOVU_E2E_EXE); }

TEST_F(EndToEndEmptyRoot, AFailedConnectionNamesTheSameAddressWhateverTheHostsFileSays) {
  // Nothing listens. Hosts files map localhost to 127.0.0.1, to ::1 (first) as well, or to ::1
  // alone; the line names the first address tried, the same on every machine.
  ASSERT_EQ(Place(TOVU_E2E_EXE, "tovu-status"), "");
  for (const char* hosts : {"127.0.0.1 localhost\n", "::1 localhost\n127.0.0.1 localhost\n",
                            "::1 localhost ip6-localhost ip6-loopback\n"}) {
    SCOPED_TRACE(hosts);
    ASSERT_EQ(Write(root_ / "etc/hosts", hosts), "");
    auto r = Run("/tovu-status");
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, kPrompts + Rule(18) + "[error] unable to connect to server, error: " +
                         "connect to 127.0.0.1:" + std::to_string(kPort) +
                         ": Connection refused\n");
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(EndToEndEmptyRoot, ModulesNamedByTheHostFilesAreNeverLoaded) {
  ASSERT_EQ(Serve(), "");
  // Every database names the module; it lies wherever the C library would look for it.
  ASSERT_EQ(Write(root_ / "etc/nsswitch.conf",
                  "hosts: tovumark files dns\npasswd: tovumark\ngroup: tovumark\n"
                  "services: tovumark\nprotocols: tovumark\nnetworks: tovumark\n"),
            "");
  for (const char* dir :
       {"lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu", "lib", "usr/lib", "lib64", "hostile"}) {
    ASSERT_EQ(Copy(TOVU_MARK_NSS, root_ / dir / "libnss_tovumark.so.2"), "");
  }
  // OpenSSL's configuration, at its built-in place and named by OPENSSL_CONF, activates a
  // provider module beside the default one.
  const std::string conf =
      "openssl_conf = init_sect\n[init_sect]\nproviders = provider_sect\n"
      "[provider_sect]\ndefault = default_sect\nmark = mark_sect\n"
      "[default_sect]\nactivate = 1\n[mark_sect]\nmodule = /hostile/tovumark.so\nactivate = 1\n";
  ASSERT_EQ(Write(root_ / "hostile/openssl.cnf", conf), "");
  ASSERT_EQ(Write(root_ / "usr/lib/ssl/openssl.cnf", conf), "");
  ASSERT_EQ(Copy(TOVU_MARK_OPENSSL, root_ / "hostile/tovumark.so"), "");
  ASSERT_EQ(Place(TOVU_E2E_DNS_EXE, "tovu-status"), "");

  auto r = Run("/tovu-status", {"OPENSSL_CONF=/hostile/openssl.cnf", "OPENSSL_MODULES=/hostile",
                                "LD_LIBRARY_PATH=/hostile"});
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, kStreamed);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(fs::exists(root_ / "tovu-nss-module-loaded")) << "an NSS module was loaded";
  EXPECT_FALSE(fs::exists(root_ / "tovu-openssl-module-loaded")) << "an OpenSSL module was loaded";
}

class EndToEndEmptyRootCross : public EmptyRoot {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("TOVU_CROSS_DNS_EXE");
    const char* runner = std::getenv("TOVU_CROSS_STATIC_RUNNER");
    if (exe == nullptr || *exe == '\0' || runner == nullptr || *runner == '\0') {
      GTEST_SKIP() << "TOVU_CROSS_DNS_EXE and TOVU_CROSS_STATIC_RUNNER are not set "
                      "(make test-cross)";
    }
    exe_ = exe;
    runner_ = runner;
    EmptyRoot::SetUp();
  }

  std::string exe_, runner_;
};

TEST_F(EndToEndEmptyRootCross, ThePlaceOfTheServiceComesFromDnsAlone) {
  ASSERT_EQ(Serve(), "");
  ASSERT_EQ(Place(exe_, "tovu-status"), "");
  ASSERT_EQ(Place(runner_, "qemu"), "");
  auto r = Run("/tovu-status", {}, "/qemu");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, kStreamed);
  EXPECT_EQ(r.exitCode, 0);
}

#endif

}  // namespace empty_root_e2e_test
}  // namespace
