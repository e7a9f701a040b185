// Connecting to a local TLS WebSocket server, the opening handshake included, with the TLS
// context (OpenSSL's start, reading a CA bundle the size of the system's) made after the way
// to the server is open, as before, and as client::Connect makes it now, while that way is
// being opened. Side by side in alternating rounds, directly and through an HTTP CONNECT
// proxy whose answer comes DELAY_MS after the request (default 20), as a proxy's own connect
// to a distant service makes it wait.
//
//   connect_setup [ROUNDS]      pairs in one process: the context's making, OpenSSL's start
//                               paid once before
//   connect_setup once MODE     one connect through the proxy in a fresh process, OpenSSL's
//                               start included ("before" or "after"); prints its microseconds
//
// On loopback a direct TCP connect takes some 100 us, so directly there is little to overlap.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/connect.hpp"
#include "route/dial.hpp"
#include "route/tunnel.hpp"
#include "support/ws_server.hpp"
#include "tls/tls.hpp"
#include "ws/websocket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kHost = "status.bench.test";

// An HTTP CONNECT proxy on 127.0.0.1 that answers each request `delay` after it has come and
// then relays to 127.0.0.1:`upstream`, whatever the request names; one connection at a time.
class SlowProxy {
 public:
  SlowProxy(std::uint16_t upstream, std::chrono::milliseconds delay)
      : upstream_(upstream), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlowProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    while (!stop_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      Relay(client);
      ::close(client);
    }
  }

  void Relay(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client, &c, 1) == 1) head += c;
    std::this_thread::sleep_for(delay_);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(upstream_);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::write(client, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size())) {
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      for (bool open = true; open && ::poll(both, 2, 30'000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (both[i].revents == 0) continue;
          const ssize_t n = ::read(both[i].fd, buf, sizeof buf);
          open = n > 0 && ::write(both[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
        }
      }
    }
    ::close(server);
  }

  std::uint16_t upstream_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Setup {
  std::unique_ptr<support::TestPki> pki;
  tls::TrustRoots roots;
  std::unique_ptr<support::WsServer> server;
  std::unique_ptr<SlowProxy> proxy;
};

// A test CA at the end of a copy of the system's bundle, so that reading it costs what reading
// the system's costs; a server with a certificate from that CA, for `connections` connections.
bool Start(Setup& s, int connections, std::chrono::milliseconds delay) {
  s.pki = std::make_unique<support::TestPki>(std::vector<std::string>{"localhost", kHost});
  if (!s.pki->error().empty()) {
    std::fprintf(stderr, "%s\n", s.pki->error().c_str());
    return false;
  }
  const auto bundle = s.pki->paths().ca_cert.parent_path() / "bundle.pem";
  {
    std::ofstream out(bundle);
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt");
    out << system.rdbuf() << '\n' << std::ifstream(s.pki->paths().ca_cert).rdbuf();
  }
  s.roots = {.files = {bundle.string()}};
  s.server =
      std::make_unique<support::WsServer>(s.pki->paths(), std::vector<support::Step>{},
                                          support::ServerOptions{.connections = connections});
  if (!s.server->error().empty()) {
    std::fprintf(stderr, "%s\n", s.server->error().c_str());
    return false;
  }
  s.proxy = std::make_unique<SlowProxy>(s.server->port(), delay);
  return s.proxy->port() != 0;
}

// One connection; its time in microseconds, or -1. `overlapped`: client::Connect; otherwise
// the same steps with the context made after the way is open.
long long Connect(const Setup& s, bool proxied, bool overlapped) {
  const std::string host = proxied ? kHost : "localhost";
  const std::string host_header = host + ":" + std::to_string(s.server->port());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(s.proxy->port());
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(30);
  bool ok = false;
  if (overlapped) {
    client::Settings settings;
    settings.roots = s.roots;
    settings.environment = [&](std::string_view name) {
      return proxied && name == "HTTPS_PROXY" ? std::optional(proxy) : std::nullopt;
    };
    ok = client::Connect("wss://" + host_header, settings).has_value();
  } else {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    route::Proxy via;
    via.host = "127.0.0.1";
    via.port = s.proxy->port();
    bool open = false;
    if (!proxied) {
      open = route::Dial(io, socket, host, s.server->port(), deadline).has_value();
    } else if (route::Dial(io, socket, via.host, via.port, deadline)) {
      open = route::OpenTunnel(io, socket, via, host, s.server->port(), deadline).has_value();
    }
    if (open) {
      auto tls = tls::Start(socket.release(), host, s.roots, deadline);
      ok = tls && wsproto::WebSocket::Handshake(std::move(*tls), host_header, deadline).has_value();
    }
  }
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  return ok ? us.count() : -1;
}

double Median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool once = argc == 3 && std::string(argv[1]) == "once";
  const int rounds = !once && argc > 1 ? std::atoi(argv[1]) : 20;
  const char* delay_ms = std::getenv("DELAY_MS");
  const std::chrono::milliseconds delay(delay_ms ? std::atoi(delay_ms) : 20);
  Setup s;
  if (!Start(s, once ? 1 : 4 * rounds + 1, delay)) return 1;
  if (once) {
    const long long us = Connect(s, true, std::string(argv[2]) == "after");
    std::printf("%lld\n", us);
    return us < 0 ? 1 : 0;
  }
  Connect(s, false, true);  // OpenSSL's start, once for the process
  for (const bool proxied : {false, true}) {
    std::vector<long long> before, after, saved;
    for (int i = 0; i < rounds; ++i) {
      const bool after_first = i % 2 == 0;
      const long long a = Connect(s, proxied, after_first);
      const long long b = Connect(s, proxied, !after_first);
      if (a < 0 || b < 0) {
        std::fprintf(stderr, "a connection failed\n");
        return 1;
      }
      before.push_back(after_first ? b : a);
      after.push_back(after_first ? a : b);
      saved.push_back(before.back() - after.back());
    }
    std::printf(
        "%s, %d pairs: context after %.0f us, meanwhile %.0f us (medians); saved %.0f us"
        " (median of the pairs)\n",
        proxied ? "through the proxy" : "direct", rounds, Median(before), Median(after),
        Median(saved));
  }
  return 0;
}
