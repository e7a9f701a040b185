#include "route/proxy_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace proxytest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// As root the proxies run as this user and group (nobody/nogroup), never as root.
std::optional<std::pair<uid_t, gid_t>> Unprivileged() {
  if (geteuid() != 0) return std::nullopt;
  if (const passwd* pw = getpwnam("nobody")) return std::pair{pw->pw_uid, pw->pw_gid};
  return std::pair<uid_t, gid_t>{65534, 65534};
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port that was free a moment ago. The proxies need a number in their configuration; the
// window in which another process could take it is tiny on a test machine.
tovu::Result<std::uint16_t> FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tovu::Fail("socket failed");
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) return tovu::Fail("no free port");
  return ntohs(addr.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Runs `argv` with `dir` as working directory, its output going to a log there, as an unprivileged
// user when we are root. The name resolution of every proxy goes through a hosts file of the
// test's own: libnss_wrapper, preloaded into the proxy alone, answers getaddrinfo and friends
// from NSS_WRAPPER_HOSTS, so kFarHost resolves to 127.0.0.1 on any machine without touching
// /etc/hosts and without privileges. The proxy gets a minimal environment of its own (no proxy
// variables, nothing of ours); it dies with the thread that started it should the test crash.
tovu::Result<std::unique_ptr<ProxyProcess>> StartProxy(const fs::path& dir,
                                                       std::vector<std::string> argv,
                                                       std::uint16_t port) {
  const fs::path hosts = dir / "hosts";
  std::ofstream(hosts) << "127.0.0.1 " << kFarHost << "\n";
  // Whatever the umask, the unprivileged proxy reads its files here.
  for (const auto& entry : fs::directory_iterator(dir)) {
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  }
  const fs::path log = dir / (argv[0] + ".log");
  std::ofstream(log).flush();
  const auto identity = Unprivileged();

  const std::string name = argv[0];
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto process = std::make_unique<support::Process>(
      support::Launch{.exe = "/usr/bin/" + name,
                      .args = std::move(args),
                      .env = {"PATH=/usr/bin:/bin", "LD_PRELOAD=libnss_wrapper.so",
                              "NSS_WRAPPER_HOSTS=" + hosts.string()},
                      .onlyEnv = true,
                      .dir = dir,
                      .log = log,
                      .user = identity,
                      .dieWithUs = true});
  if (!process->error().empty()) return tovu::Fail(process->error());
  auto proxy = std::make_unique<ProxyProcess>(std::move(process), port, log);
  const auto give_up = Clock::now() + support::kHang;
  while (!Accepts(port)) {
    if (proxy->Exited()) return tovu::Fail(name + " ended at start: " + proxy->Log());
    if (Clock::now() > give_up) return tovu::Fail(name + " is not listening: " + proxy->Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return proxy;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tovu-proxy-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
  // The proxies, unprivileged, read their hosts file here.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ProxyProcess::ProxyProcess(std::unique_ptr<support::Process> process, std::uint16_t port,
                           std::filesystem::path log)
    : process_(std::move(process)), port_(port), log_(std::move(log)) {}

ProxyProcess::~ProxyProcess() { process_->Stop(SIGTERM, std::chrono::seconds(5)); }

bool ProxyProcess::Exited() const { return process_->Exited(); }

std::string ProxyProcess::Log() const { return Slurp(log_); }

tovu::Result<std::unique_ptr<ProxyProcess>> StartTinyproxy(const fs::path& dir,
                                                           const std::optional<Login>& login) {
  const auto port = FreePort();
  if (!port) return std::unexpected(port.error());
  const fs::path conf = dir / "tinyproxy.conf";
  {
    std::ofstream out(conf);
    // No LogFile: with -d it logs to its standard error, which goes to the log in `dir`.
    out << "Port " << *port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Info\n";
    if (login) out << "BasicAuth " << login->user << " " << login->password << "\n";
  }
  // -d: stay in the foreground, so the process we stop is the proxy itself.
  return StartProxy(dir, {"tinyproxy", "-d", "-c", conf.string()}, *port);
}

tovu::Result<std::unique_ptr<ProxyProcess>> StartMicrosocks(const fs::path& dir,
                                                            const Login& login) {
  const auto port = FreePort();
  if (!port) return std::unexpected(port.error());
  return StartProxy(dir,
                    {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(*port), "-u", login.user,
                     "-P", login.password},
                    *port);
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 8) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes a blocked accept (Linux) and a blocked read or write of the connection.
    shutdown(listener_, SHUT_RDWR);
    if (current_ >= 0) shutdown(current_, SHUT_RDWR);
  }
  thread_.join();
  close(listener_);
}

void LoopbackServer::Loop() {
  while (true) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    {
      std::lock_guard lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        if (fd < 0 && errno == EINTR && !stopping_) continue;
        return;
      }
      current_ = fd;
    }
    serve_(fd);
    std::lock_guard lock(mutex_);
    current_ = -1;
    close(fd);
  }
}

void Echo(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
}

std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::string ReadThrough(int fd, std::string_view end) {
  std::string out;
  char c;
  while (!out.ends_with(end) && read(fd, &c, 1) == 1) out += c;
  return out;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

}  // namespace proxytest
