#pragma once
// Shared pieces of the end-to-end tests that run the program against peers on the one loopback
// port it is built for.

#include <memory>
#include <string>
#include <thread>

#include "pki.hpp"
#include "status-service/service.hpp"

namespace support {

/// Holds the end-to-end port for this test process: test processes that run side by side (ctest
/// -j, other build folders) take turns on it. Check ok() before use.
class PortLock {
 public:
  explicit PortLock(unsigned port);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// The local status service on a thread of this process, on `port` (0: a free one), over TLS
/// with `pki`'s server certificate, or in plain text without `pki`. Check error() before use.
class LocalService {
 public:
  LocalService(unsigned port, const pki::Paths* pki, statussvc::Options opts);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;
  /// Why it does not serve; empty when it does.
  const std::string& error() const { return error_; }
  /// The port it listens on.
  unsigned port() const;

 private:
  std::unique_ptr<statussvc::Server> server_;
  std::thread thread_;
  std::string error_;
};

}  // namespace support
