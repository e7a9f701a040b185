#pragma once
// A small status service for the demo and the end-to-end tests: one request per secure
// WebSocket connection, answered with reports about a simulated fleet of servers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/request.hpp"

namespace statussvc {

/// How requests are checked and answered.
struct Options {
  std::string token = "demo-token";         ///< The one token the service accepts.
  std::chrono::milliseconds interval{150};  ///< Pause before each report, so the streaming shows.
  std::optional<std::size_t> count{};  ///< Reports per answer (cycling the fleet); all when unset.
};

/// A namespace, kind and resource name that the service knows, for hints to the user.
struct Known {
  std::string_view ns;    ///< The namespace.
  std::string_view kind;  ///< "cdn" or "domainzone".
  std::string_view name;  ///< The resource name.
};

/// Every resource the service knows.
std::vector<Known> Catalogue();

/// The reports that answer the request message `request` (JSON), in order: one per server of
/// the fleet, or a single error report (empty server) for a request that is refused.
std::vector<protocol::Response> Answer(std::string_view request, const Options& opts);

/// The JSON form of a report, as the service sends it.
std::string MarshalResponse(const protocol::Response& r);

/// A listening service; Run serves, Stop ends it.
class Server {
 public:
  /// Listens on 127.0.0.1 and, when the host has it, ::1, at `port` (0: a free one), with the
  /// certificate chain and private key in the PEM files `cert` and `key`; with both empty, it
  /// speaks plain WebSocket without TLS, as behind a TLS-terminating front end.
  static tovu::Result<std::unique_ptr<Server>> Listen(std::uint16_t port,
                                                      const std::filesystem::path& cert,
                                                      const std::filesystem::path& key,
                                                      Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on.
  std::uint16_t Port() const;
  /// Serves connections, each on its own, until Stop; with `once`, stops accepting after the
  /// first connection and returns when that one is done.
  void Run(bool once = false);
  /// Makes Run return soon; callable from any thread. Connections under way are dropped.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace statussvc
