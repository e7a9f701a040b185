#pragma once
// TLS client connections: TLS 1.2 and 1.3, the peer's chain checked against trusted roots and
// its certificate against the host name, SNI, no ALPN, no client certificate.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/byte_stream.hpp"
#include "net/deadline.hpp"
#include "net/environment.hpp"

namespace net {

/// Where trusted root certificates are looked for.
struct TrustRoots {
  std::vector<std::string> files{};  ///< PEM bundles; the first one that loads is used.
  std::vector<std::string> dirs{};   ///< Hashed certificate directories; all are used.
};

/// SSL_CERT_FILE and SSL_CERT_DIR (colon-separated) of `env` when set and not empty, each in
/// place of its half of the usual bundle files and directories of the common Linux distributions.
TrustRoots SystemTrustRoots(const Environment& env);

/// A TLS client session over `socket` (connected, on `io`) with `host` (a name or IP literal),
/// its handshake done by `deadline`. `read_ahead` holds bytes already read from the socket,
/// which TLS consumes before the socket's own.
tovu::Result<std::unique_ptr<ByteStream>> StartTls(std::unique_ptr<boost::asio::io_context> io,
                                                   boost::asio::ip::tcp::socket socket,
                                                   std::string read_ahead, std::string_view host,
                                                   const TrustRoots& roots,
                                                   Clock::time_point deadline);

}  // namespace net
