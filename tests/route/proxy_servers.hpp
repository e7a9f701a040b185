#pragma once
// Peers for the proxy tests, all on 127.0.0.1: real proxy servers (tinyproxy, microsocks) run as
// child processes, and small in-process servers that play a proxy's or a far end's part.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/process.hpp"

namespace proxytest {

/// The far end's host name in every proxied test: neither "localhost" nor a loopback address
/// (those are never proxied), yet the proxies resolve it to 127.0.0.1 (see StartProxy).
inline constexpr std::string_view kFarHost = "status.tovu.example";

/// A fresh directory, removed with its contents on destruction. The proxies may write in it.
class TempDir {
 public:
  /// Creates it under the system's temporary directory.
  TempDir();
  /// Removes it and everything in it.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// Its path.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A user name and password.
struct Login {
  std::string user;      ///< The user name.
  std::string password;  ///< The password.
};

/// A proxy server process listening on 127.0.0.1, stopped on destruction.
class ProxyProcess {
 public:
  ProxyProcess(std::unique_ptr<support::Process> process, std::uint16_t port,
               std::filesystem::path log);
  /// Sends SIGTERM (SIGKILL if it lingers) and reaps the process.
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// What it has logged so far, for failure messages.
  std::string Log() const;
  /// True once it has ended.
  bool Exited() const;

 private:
  std::unique_ptr<support::Process> process_;
  std::uint16_t port_;
  std::filesystem::path log_;
};

/// tinyproxy (HTTP CONNECT) with its files in `dir`, asking for `login` by Basic auth if given.
tovu::Result<std::unique_ptr<ProxyProcess>> StartTinyproxy(const std::filesystem::path& dir,
                                                           const std::optional<Login>& login);

/// microsocks (SOCKS5) with its files in `dir`, asking for `login` (RFC 1929).
tovu::Result<std::unique_ptr<ProxyProcess>> StartMicrosocks(const std::filesystem::path& dir,
                                                            const Login& login);

/// A TCP server on 127.0.0.1 that serves its connections one after the other on its own thread,
/// each by `serve` (given the connected descriptor, closed afterwards).
class LoopbackServer {
 public:
  /// Listens on a free port and starts serving.
  explicit LoopbackServer(std::function<void(int fd)> serve);
  /// Stops accepting, cuts the connection being served and joins the thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  /// The port it listens on.
  std::uint16_t port() const { return port_; }

 private:
  void Loop();

  std::function<void(int)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  int current_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

/// Serves a connection by sending back every byte it receives, until the peer closes.
void Echo(int fd);

/// Reads exactly `n` bytes (fewer if the peer closes first).
std::string ReadExactly(int fd, std::size_t n);

/// Reads up to and including `end` (or until the peer closes), one byte at a time so nothing
/// behind `end` is taken.
std::string ReadThrough(int fd, std::string_view end);

/// Writes all of `bytes`; false when the peer is gone.
bool WriteAll(int fd, std::string_view bytes);

/// A port on 127.0.0.1 that refuses connections: bound once, then released (0 if none could be
/// bound).
std::uint16_t ClosedPort();

}  // namespace proxytest
