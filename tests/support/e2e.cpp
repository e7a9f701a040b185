#include "support/e2e.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>

namespace support {

const std::string kPrompts =
    "Tovu Token: "
    "Please select the resource type:\n\t1. CDN\n\t2. DNS\n[default 1]: "
    "Namespace: "
    "Resource Name: ";

std::string Rule(std::size_t dashes) { return std::string(dashes, '-') + "\n"; }

// The rule grows with the name: "www" gives 15 + 3 = 18 dashes.
std::string Dialogue(std::string_view name) { return kPrompts + Rule(15 + name.size()); }

const std::string kDemoWwwReports =
    "      edge-fra1: OK\n"
    "      edge-ams1: OK\n"
    "      edge-lon1: Stale\n"
    "      edge-par1: OK\n"
    "      edge-waw1: OK\n"
    "      edge-nyc1: Error\n"
    "      edge-sfo1: OK\n"
    "[error] 504: edge-sin1.tovu.example did not answer in time\n"
    "      edge-syd1: OK\n"
    "      edge-gru1: Stale\n";

std::vector<std::string> TrustingEnv(const pki::Paths& pki) {
  return {"SSL_CERT_FILE=" + pki.ca_cert.string(),
          "SSL_CERT_DIR=" + pki.ca_cert.parent_path().string(), "HTTPS_PROXY=", "https_proxy="};
}

// The lock is a name in the abstract socket namespace, which belongs to the network namespace as
// the port does: two suites that share the port share the name, whatever their TMPDIR or root,
// and suites in network namespaces of their own do not wait for each other. Whoever binds the
// name holds the lock; the others connect to it and wait for the end of that connection, which
// comes when the holder's socket closes (also when its process dies), then try again.
PortLock::PortLock(unsigned port) {
  const std::string name = "tovu-e2e-" + std::to_string(port);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const auto* to = reinterpret_cast<const sockaddr*>(&addr);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, to, len) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      fd_ = fd;
      return;
    }
    const bool held = errno == EADDRINUSE;
    if (held && ::connect(fd, to, len) == 0) {
      char c;
      while (::read(fd, &c, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(fd);
    if (!held) return;
  }
}

PortLock::~PortLock() {
  // Closing the descriptor releases the lock; the file itself stays, so later processes lock the
  // same one.
  if (fd_ >= 0) ::close(fd_);
}

LocalService::LocalService(unsigned port, const pki::Paths* pki, statussvc::Options opts) {
  auto server = statussvc::Server::Listen(
      static_cast<std::uint16_t>(port), pki ? pki->cert : std::filesystem::path(),
      pki ? pki->key : std::filesystem::path(), std::move(opts));
  if (!server) {
    error_ = server.error().text;
    return;
  }
  server_ = std::move(*server);
  // Started last, because the thread reads server_ through this.
  thread_ = std::thread([this] { server_->Run(); });
}

LocalService::~LocalService() {
  // When listening failed no thread was started, and joining it would throw.
  if (!server_) return;
  server_->Stop();
  // The join comes before the members are destroyed, as the thread uses server_ until Run returns.
  thread_.join();
}

unsigned LocalService::port() const { return server_ ? server_->Port() : 0; }

}  // namespace support
