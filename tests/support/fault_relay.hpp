#pragma once
// A loopback TCP relay that fails its n-th step, for tests that drive a real client through every
// error path: placed between the client and its peer, it is the byte stream under TLS (and under
// the proxy negotiation when it plays the proxy).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

/// What the relay does at the failing step.
enum class RelayFault {
  kReset,    ///< Aborts the client's connection (RST).
  kEnd,      ///< Ends the stream to the client (FIN) and forwards nothing more either way.
  kStall,    ///< Forwards nothing more and answers nothing, until the client gives up.
  kCorrupt,  ///< Flips one bit of what it forwards at that step, then goes on relaying.
};

/// What the client sees the relay as.
enum class Role {
  kDirect,       ///< The server itself: bytes are relayed from the first on.
  kHttpConnect,  ///< An HTTP proxy: answers one CONNECT with 200, then relays.
  kSocks5,       ///< A SOCKS5 proxy without authentication: one CONNECT, then relays.
};

/// What happened on the one connection the relay served.
struct RelayLog {
  int steps = 0;         ///< Steps taken, the failing one included.
  bool faulted = false;  ///< The failing step was reached.
  /// Lengths of the TLS records passed to the client whole and unchanged, in order.
  std::vector<std::size_t> to_client_records;
  /// How many of those had been passed on when the failing step came (all when none came).
  std::size_t to_client_before_fault = 0;
  std::string error;  ///< Trouble of the relay itself (not of its peers).
};

/// Serves one connection on 127.0.0.1 on its own thread. Steps are counted in order: the accept;
/// in a proxy role, each read of a request and each write of an answer; then each whole TLS
/// record passed on, in either direction; then passing on the server's end of stream. Step
/// `fail_at` (counted from 1; 0: none) does `fault` instead.
class FaultRelay {
 public:
  /// Listens at once; relays to 127.0.0.1:`upstream_port`.
  FaultRelay(Role role, std::uint16_t upstream_port, int fail_at, RelayFault fault);
  /// Cuts whatever is under way and joins.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// Why it could not listen; empty when it does.
  const std::string& error() const { return error_; }
  /// Waits until the connection is over (both peers gone, or the relay stopped) and gives its log.
  RelayLog Wait();
  /// Ends the relay: a stalled connection is closed, an unserved accept is dropped.
  void Stop();

 private:
  void Serve();

  Role role_;
  std::uint16_t upstream_port_;
  int fail_at_;
  RelayFault fault_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::string error_;
  RelayLog log_;
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace support
