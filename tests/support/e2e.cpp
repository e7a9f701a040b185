#include "support/e2e.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace support {

PortLock::PortLock(unsigned port) {
  const auto path =
      std::filesystem::temp_directory_path() / ("tovu-e2e-" + std::to_string(port) + ".lock");
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortLock::~PortLock() {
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
  thread_ = std::thread([this] { server_->Run(); });
}

LocalService::~LocalService() {
  if (!server_) return;
  server_->Stop();
  thread_.join();
}

unsigned LocalService::port() const { return server_ ? server_->Port() : 0; }

}  // namespace support
