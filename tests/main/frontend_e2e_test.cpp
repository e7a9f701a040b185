// The whole program against the status service's production shape: nginx terminating TLS on the
// program's port and forwarding the WebSocket upgrade to the local status service in plain text.
// nginx runs unprivileged, with its own prefix and configuration in a temporary folder.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace frontend_e2e_test {

namespace fs = std::filesystem;

// The program under test is built to connect to wss://localhost:<kPort>.
constexpr std::uint16_t kPort = TOVU_E2E_PORT;
constexpr const char* kNginx = "/usr/sbin/nginx";

void Replace(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A TCP socket bound to 127.0.0.1:`port` (0: any free one), listening when asked.
class Socket {
 public:
  Socket(std::uint16_t port, bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          (!listening || ::listen(fd_, SOMAXCONN) == 0) &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    port_ = ntohs(at.sin_port);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

class EndToEndFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.ok());
    ASSERT_EQ(pki_.error(), "");
    std::string dir = (fs::temp_directory_path() / "tovu-nginx-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    prefix_ = dir;
    ASSERT_TRUE(fs::exists(kNginx)) << kNginx << " is missing (scripts/install-deps installs it)";
  }
  void TearDown() override {
    StopNginx();
    if (!prefix_.empty()) {
      if (HasFailure()) {
        std::ifstream log(prefix_ / "error.log");
        std::cerr << "nginx error log:\n" << log.rdbuf() << "\n";
      }
      std::error_code ignored;
      fs::remove_all(prefix_, ignored);
    }
  }

  // Starts nginx on the program's port with `location` as the one location's directives, after
  // checking the configuration.
  void StartNginx(const std::string& location) {
    const auto p = prefix_.string();
    std::string conf = R"(daemon off;
master_process off;
pid @P@/nginx.pid;
lock_file @P@/nginx.lock;
error_log @P@/error.log notice;
events { worker_connections 64; }
http {
  log_format status $status;
  access_log @P@/access.log status;
  client_body_temp_path @P@/body;
  proxy_temp_path @P@/proxy;
  fastcgi_temp_path @P@/fastcgi;
  uwsgi_temp_path @P@/uwsgi;
  scgi_temp_path @P@/scgi;
  server {
    listen 127.0.0.1:@PORT@ ssl;
    server_name localhost;
    ssl_certificate @CERT@;
    ssl_certificate_key @KEY@;
    location / {
@LOCATION@    }
  }
}
)";
    Replace(conf, "@P@", p);
    Replace(conf, "@PORT@", std::to_string(kPort));
    Replace(conf, "@CERT@", pki_.paths().cert.string());
    Replace(conf, "@KEY@", pki_.paths().key.string());
    Replace(conf, "@LOCATION@", location);
    std::ofstream(prefix_ / "nginx.conf") << conf;
    const std::vector<std::string> args = {
        "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"};
    auto check = args;
    check.insert(check.begin(), "-t");
    auto tested = support::RunProcess({.exe = kNginx, .args = check});
    ASSERT_EQ(tested.failure, "");
    ASSERT_EQ(tested.exitCode, 0) << "nginx -t failed";

    nginx_ = std::make_unique<support::Process>(support::Launch{.exe = kNginx, .args = args});
    ASSERT_EQ(nginx_->error(), "");
    // nginx writes its pid file once its listening sockets are open; from then on connections
    // queue on them.
    ASSERT_TRUE(WaitUntil([&] {
      std::error_code ec;
      return fs::exists(prefix_ / "nginx.pid", ec) && fs::file_size(prefix_ / "nginx.pid", ec) > 0;
    })) << "nginx did not start";
  }

  // Waits until `done` holds, checking each time a file in the prefix is written. False when
  // nginx ended first, or after 60 s.
  template <typename Done>
  bool WaitUntil(Done done) {
    const int in = ::inotify_init1(IN_CLOEXEC);
    if (in < 0 ||
        ::inotify_add_watch(in, prefix_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MODIFY) < 0) {
      if (in >= 0) ::close(in);
      return false;
    }
    const auto until = std::chrono::steady_clock::now() + support::kHang;
    bool ready = false;
    while (!(ready = done())) {
      if (nginx_->Exited()) break;
      if (std::chrono::steady_clock::now() >= until) break;
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char events[4096];
        [[maybe_unused]] auto ignored = ::read(in, events, sizeof events);
      }
    }
    ::close(in);
    return ready;
  }

  // Stops nginx once it has logged the one request a test made. Without a master process nginx
  // quits at once on SIGQUIT, dropping a request it has not finished; a relayed WebSocket is
  // finished, and logged, only after both of its ends have closed, which may come after the
  // program has exited.
  void StopNginxOnceAnswered() {
    EXPECT_TRUE(WaitUntil([&] { return !Answered().empty(); })) << "nginx logged no request";
    StopNginx();
  }

  void StopNginx() {
    if (nginx_) nginx_->Stop(SIGQUIT, support::kHang);
    nginx_.reset();
  }

  // The status codes nginx answered with, one a line, in order; for a finished nginx.
  std::string Answered() const {
    std::ifstream log(prefix_ / "access.log");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
  }

  // The forwarding directives for a plain WebSocket service on `port`.
  static std::string ProxyTo(unsigned port) {
    return "      proxy_pass http://127.0.0.1:" + std::to_string(port) +
           ";\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Upgrade $http_upgrade;\n"
           "      proxy_set_header Connection \"upgrade\";\n"
           "      proxy_read_timeout 300s;\n";
  }

  support::Outcome Run(std::string input) {
    return support::RunProcess({.exe = TOVU_E2E_EXE,
                                .input = std::move(input),
                                .env = support::TrustingEnv(pki_.paths()),
                                .deadline = support::kHang});
  }

  support::PortLock lock_{kPort};
  support::TestPki pki_;
  fs::path prefix_;
  std::unique_ptr<support::Process> nginx_;
};

TEST_F(EndToEndFrontEnd, AStreamPassesThroughTheFrontEnd) {
  support::LocalService service(0, nullptr, {.interval = std::chrono::milliseconds(1)});
  ASSERT_EQ(service.error(), "");
  StartNginx(ProxyTo(service.port()));
  auto r = Run("demo-token\n1\ndemo\nwww\n");
  StopNginxOnceAnswered();
  EXPECT_EQ(Answered(), "101\n");
  ASSERT_EQ(r.failure, "");
  EXPECT_EQ(r.out, support::Dialogue("www") + support::kDemoWwwReports);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(EndToEndFrontEnd, ARefusalOfTheFrontEndIsABadHandshake) {
  // A service that is down: its port is bound but not listening, so nginx answers 502.
  Socket down(0, false);
  ASSERT_TRUE(down.ok());
  const struct {
    std::string status;
    std::string location;
  } cases[] = {
      {"502", ProxyTo(down.port())},
      {"403", "      return 403;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    StartNginx(c.location);
    auto r = Run("demo-token\n1\ndemo\nwww\n");
    StopNginxOnceAnswered();
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.out, support::Dialogue("www") +
                         "[error] unable to connect to server, error: websocket: bad "
                         "handshake\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Answered(), c.status + "\n");
    fs::remove(prefix_ / "access.log");
  }
}

}  // namespace frontend_e2e_test
}  // namespace
