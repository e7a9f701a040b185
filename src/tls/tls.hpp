#pragma once
// TLS client connections: TLS 1.2 and 1.3 at security level 2, the peer's chain checked against
// trusted roots and its certificate against the host name, SNI, no ALPN, no client certificate.
// The policy is set here in code alone: no OpenSSL configuration of the machine is ever read.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/byte_stream.hpp"
#include "net/clock.hpp"
#include "net/environment.hpp"

namespace tls {

/// Where trusted root certificates are looked for.
struct TrustRoots {
  std::vector<std::string> files{};  ///< PEM bundles; the first one that loads is used.
  std::vector<std::string> dirs{};   ///< Hashed certificate directories; all are used.
  /// Where `files` and `dirs` come from when a user named them ("SSL_CERT_FILE",
  /// "SSL_CERT_DIR"); empty for the usual places, most of which are missing on any machine.
  /// An entry of a named half that cannot be used is told, under that name, with a failure to
  /// find the peer's root.
  std::string files_from{};
  std::string dirs_from{};
};

/// SSL_CERT_FILE and SSL_CERT_DIR (colon-separated) of `env` when set and not empty, each in
/// place of its half of the usual bundle files and directories of the common Linux distributions.
TrustRoots SystemTrustRoots(const net::Environment& env);

struct ContextFree {
  void operator()(SSL_CTX* c) const;
};

/// A context, and the named roots it could not use.
struct Context {
  std::unique_ptr<SSL_CTX, ContextFree> ctx;
  /// "SSL_CERT_FILE /x/ca.pem: No such file or directory", say; several are joined by "; ".
  std::string unusable_roots{};
  SSL_CTX* get() const { return ctx.get(); }
};

/// The context every session is made from: the policy above, the roots of `roots`, and the
/// host-name rules that SSL_set1_host then applies (no partial wildcards, and a certificate is
/// never matched by its subject's common name). The first call starts OpenSSL, and nothing in
/// the program uses OpenSSL in a way that starts it before (cleansing memory does not): so no
/// configuration file of the machine's is ever read (nor one that OPENSSL_CONF names) and no
/// module loaded.
tovu::Result<Context> NewContext(const TrustRoots& roots);

/// A TLS client session over the connected TCP socket `fd` with `host` (a name or IP literal),
/// its handshake done by `deadline`. Takes `fd` over: the stream closes it, or it is closed at
/// once when the session cannot be made. Its reads, writes and waits use poll(2) on `fd`.
///
/// Each read looks at the clock before it reads, so a peer that never lets the socket drain
/// cannot hold a read past its deadline. A new handshake that the peer asks for (TLS 1.2
/// renegotiation) is carried by reads only: a write that finds one under way reads until it is
/// done, and keeps what those reads bring for the next ReadSome, which gives it before any
/// failure. Past 1 MiB so kept, that write fails, having sent nothing, and reading goes on.
tovu::Result<std::unique_ptr<net::ByteStream>> Start(int fd, std::string_view host,
                                                     const Context& context,
                                                     net::Clock::time_point deadline);

/// Start with a context made from `roots` on the spot.
tovu::Result<std::unique_ptr<net::ByteStream>> Start(int fd, std::string_view host,
                                                     const TrustRoots& roots,
                                                     net::Clock::time_point deadline);

}  // namespace tls
