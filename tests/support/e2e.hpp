#pragma once
// Shared pieces of the end-to-end tests that run the program against peers on the one loopback
// port it is built for.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pki.hpp"
#include "status-service/service.hpp"

namespace support {

/// The four prompts, as the program prints them when its answers come from a pipe.
extern const std::string kPrompts;

/// A rule line of `dashes` dashes.
std::string Rule(std::size_t dashes);

/// The prompts and the rule line for answers whose resource name is `name`.
std::string Dialogue(std::string_view name);

/// The report lines of a run that asks the local status service for CDN "www" in namespace
/// "demo": one a server of its fleet, in the order it streams them.
extern const std::string kDemoWwwReports;

/// The environment for the program under test: `pki`'s CA as its only trusted root, no proxy.
std::vector<std::string> TrustingEnv(const pki::Paths& pki);

/// Holds the end-to-end port for this test process: test processes that run side by side on one
/// network (ctest -j, other build folders, other clones) take turns on it. Check ok() before use.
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
