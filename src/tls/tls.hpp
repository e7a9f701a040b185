#pragma once
// TLS client connections: TLS 1.2 and 1.3 at security level 2, the peer's chain checked against
// trusted roots and its certificate against the host name, SNI, no ALPN, no client certificate.
// The policy is set here in code alone: no OpenSSL configuration of the machine is ever read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/byte_stream.hpp"
#include "net/clock.hpp"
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

/// Sets OpenSSL up so that it never reads a configuration file or loads a module of the machine
/// (nor one that OPENSSL_CONF names). Must come before any other use of OpenSSL in the process;
/// StartTls starts OpenSSL the same way. Cheap, and only the first call does anything. False
/// when OpenSSL cannot be set up.
bool InitTls();

/// A TLS client session over the connected TCP socket `fd` with `host` (a name or IP literal),
/// its handshake done by `deadline`. Takes `fd` over: the stream closes it, or it is closed at
/// once when the session cannot be made. Its reads, writes and waits use poll(2) on `fd`.
tovu::Result<std::unique_ptr<ByteStream>> StartTls(int fd, std::string_view host,
                                                   const TrustRoots& roots,
                                                   Clock::time_point deadline);

}  // namespace net
