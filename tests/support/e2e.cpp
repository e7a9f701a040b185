/*
 * Supplies what end-to-end tests share: the expected prompt and report texts, the environment for
 * the program, a lock on the port between processes, and a status service run on its own thread.
 */
#include "support/e2e.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

PortLock::PortLock(unsigned port) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tovu-e2e-" + std::to_string(port) + ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Blocks while another process holds the lock. If flock fails, fd_ goes back to -1, so ok()
  // reports false.
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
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
