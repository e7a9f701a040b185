// A proxy's answers: to an HTTP CONNECT request, or through the SOCKS5 exchange (method
// choice, login, connect reply). The negotiation needs a TCP socket, so the proxy's end is one
// half of a local socket pair that holds the input and then ends. Beyond not crashing: the
// bytes a tunnel hands on, followed by what is left in the socket, are exactly those behind the
// proxy's answer (for SOCKS5, whose reply says its own length: all from its end on), a failure
// is one line starting with "proxy: " (or the proxy's own reason text), and no error text holds
// the password unless the proxy itself sent it.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "route/proxy.hpp"
#include "route/tunnel.hpp"

namespace fuzz {
namespace {

// The proxy's end of the pair; closed when the run is over.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

constexpr std::string_view kPassword = "pw-Zq8x!k";

// The length of a successful SOCKS5 exchange at the head of `input`, as the protocol measures
// it: method choice, the login answer if a login was chosen, the reply head, the bound address
// (by its type), the port. Larger than the input when the input ends inside it.
std::size_t Socks5ReplySize(std::string_view input, bool offered_login) {
  const auto at = [&](std::size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : 0u;
  };
  std::size_t size = 2;
  if (offered_login && at(1) == 0x02) size += 2;
  const unsigned type = at(size + 3);
  size += 4;
  if (type == 0x01) {
    size += 4;
  } else if (type == 0x04) {
    size += 16;
  } else {
    size += 1 + at(size);
  }
  return size + 2;
}

}  // namespace

int Tunnel(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pair's buffers hold the whole input, so the proxy's end writes it all up front.
  if (input.empty() || input.size() > 64 * 1024) return 0;
  const auto flags = static_cast<unsigned char>(input.front());
  input.remove_prefix(1);

  route::Proxy proxy;
  proxy.kind = (flags & 1) != 0 ? route::ProxyKind::kSocks5 : route::ProxyKind::kHttp;
  proxy.host = "proxy.example";
  proxy.port = 1080;
  if ((flags & 2) != 0) {
    proxy.user = "user";
    proxy.password = std::string(kPassword);
  }
  // Hosts of each SOCKS5 address type: name, IPv4, IPv6.
  const std::string_view host = (flags & 12) == 4   ? "192.0.2.7"
                                : (flags & 12) == 8 ? "[2001:db8::7]"
                                                    : "status.tovu.example";

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  Fd peer(fds[1]);
  for (std::string_view rest = input; !rest.empty();) {
    const ssize_t n = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(peer.get(), SHUT_WR);

  boost::asio::io_context ctx;
  boost::asio::ip::tcp::socket sock(ctx);
  boost::system::error_code ec;
  sock.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
  FUZZ_CHECK(!ec);

  const auto tunnel =
      route::OpenTunnel(ctx, sock, proxy, host, 443, net::Clock::now() + std::chrono::seconds(10));
  if (tunnel) {
    // The tunnel's first bytes are what the proxy sent behind its answer and the negotiation
    // has already read; the socket holds the rest. Together: the input after the answer, with
    // nothing lost, doubled or reordered.
    std::string after = *tunnel;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(sock.native_handle(), buf, sizeof buf)) > 0) {
      after.append(buf, static_cast<std::size_t>(n));
    }
    FUZZ_CHECK(n == 0);
    if (proxy.kind == route::ProxyKind::kSocks5) {
      // SOCKS5 answers are measured by their own bytes, so where the reply ends is known from
      // the input alone: everything after that point, and nothing of the reply, is handed on.
      const std::size_t reply = Socks5ReplySize(input, proxy.HasCredentials());
      FUZZ_CHECK(reply <= input.size());
      FUZZ_CHECK(after == input.substr(reply));
    } else {
      FUZZ_CHECK(after.size() < input.size() && input.ends_with(after));
      FUZZ_CHECK(input.starts_with("HTTP/"));
    }
    return 0;
  }
  const std::string& text = tunnel.error().text;
  FUZZ_CHECK(!text.empty());
  FUZZ_CHECK(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos);
  FUZZ_CHECK(text.find(kPassword) == std::string::npos ||
             input.find(kPassword) != std::string_view::npos);
  // A SOCKS5 failure is the proxy's: its answer broke the protocol ("proxy: ..."), or the way to
  // it failed, which names the proxy by host and port and never by its credentials.
  if (proxy.kind == route::ProxyKind::kSocks5) {
    FUZZ_CHECK(text.starts_with("proxy: ") || text.starts_with("proxy proxy.example:1080: "));
  }
  return 0;
}

}  // namespace fuzz
