#include "tls/tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "net/host.hpp"

namespace tls {

namespace {

// Waits until `fd` is ready for `events` (or has an error or its end: the next call on it
// tells), or `until` passes. Nothing when ready; otherwise why not: "timed out", or the error of
// poll(2) itself, which ends the operation rather than being taken for readiness.
std::optional<std::string> WaitFor(int fd, short events, net::Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - net::Clock::now());
    if (left.count() <= 0) return "timed out";
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n > 0) return std::nullopt;
    if (n < 0 && errno != EINTR) return std::string("poll: ") + std::strerror(errno);
  }
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using Ssl = std::unique_ptr<SSL, SslFree>;

// The socket's descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The text of an OpenSSL error code: its reason, then the library it comes from.
std::string ReasonText(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) return "unknown TLS error";
  std::string text = reason;
  if (const char* lib = ERR_lib_error_string(code)) text += std::string(" (") + lib + ")";
  return text;
}

// Why a call into OpenSSL failed, in one line: the peer's end in the midst of TLS is "stream
// truncated", a clean TLS close "End of file", a socket error the system's text, anything else
// OpenSSL's first reason. A session that failed before (OpenSSL queues its reason once) or a
// system call that failed without an error number is "connection broken". `sys_errno` is errno
// right after the call.
std::string FailureText(int ssl_error, int sys_errno) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return "End of file";
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return "stream truncated";
    }
    if (ERR_GET_LIB(code) == ERR_LIB_SYS) return std::strerror(ERR_GET_REASON(code));
    return OneLine(ReasonText(code));
  }
  if (ssl_error == SSL_ERROR_SYSCALL && sys_errno != 0) return std::strerror(sys_errno);
  return "connection broken";
}

// What could not be made, with OpenSSL's reason when it gave one.
std::string CannotMake(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "tls: cannot make " + std::string(what);
  if (code != 0) text += ": " + OneLine(ReasonText(code));
  return text;
}

// The verification failures that a root missing from the trusted ones causes.
bool NoTrustedRoot(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// Why a bundle that did not load is of no use. Only ever asked after the load failed.
std::string WhyNoBundle(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (::access(file.c_str(), R_OK) != 0) return std::strerror(errno);
  if (st.st_size == 0) return "empty file";
  return "no PEM certificate in it";
}

// Why a certificate directory is of no use, or nothing. An empty one is a sound way to trust
// no directory at all.
std::optional<std::string> WhyNoDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
  if (::access(dir.c_str(), R_OK | X_OK) != 0) return std::strerror(errno);
  return std::nullopt;
}

// TLS driven on the non-blocking socket by one loop for every operation: call OpenSSL, send
// what it has to say, and when it needs the peer's bytes, poll(2) the socket until the
// operation's deadline.
//
// TLS reads from the socket directly but writes into memory, and that output is sent from
// here. So a write that TLS makes inside a read (its part of a new handshake the peer asked
// for, an alert) cannot fail the read: what the read decrypted is returned, reading goes on
// while the peer's bytes last, and the failed write shows at the next WriteAll.
//
// OpenSSL takes the peer's data in the midst of a handshake only inside SSL_read: an SSL_write
// that drives a handshake fails the session on it ("unexpected record"). So no write runs while
// a handshake is asked for or under way: the write reads until it is done instead, and what
// those reads bring waits in held_ for ReadSome.
class TlsStream final : public net::ByteStream {
 public:
  // What reads on behalf of writes may hold: far more than a handshake's round trips bring
  // from a service that streams small reports.
  static constexpr std::size_t kHeldLimit = std::size_t{1} << 20;

  TlsStream(Fd fd, Ssl ssl, BIO* out) : fd_(std::move(fd)), ssl_(std::move(ssl)), out_(out) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // `unusable_roots` (Context's) is added to a failure for want of a trusted root.
  tovu::Result<void> Handshake(const std::string& host, const std::string& unusable_roots,
                               net::Clock::time_point deadline) {
    SSL* ssl = ssl_.get();
    const bool literal = net::ParseIp(host).has_value();
    // Server names are host names only (RFC 6066); an address is checked as an address.
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                               : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                     SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
      ERR_clear_error();
      return tovu::Fail("tls: cannot use the host name " + host);
    }
    for (;;) {
      const Call call = Run([ssl] { return SSL_connect(ssl); });
      const Sent sent = Send(deadline);
      if (call.result == 1 && sent == Sent::kAll) return {};
      if (sent == Sent::kTimedOut) return Break("tls handshake: timed out");
      if (call.error == SSL_ERROR_WANT_READ && sent == Sent::kAll) {
        if (auto why = WaitFor(fd_.get(), POLLIN, deadline)) return Break("tls handshake: " + *why);
        continue;
      }
      broken_ = true;
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        std::string text =
            std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify);
        if (!unusable_roots.empty() && NoTrustedRoot(verify)) text += " (" + unusable_roots + ")";
        return tovu::Fail(std::move(text));
      }
      // TLS's own failure first; otherwise the failed write is the reason.
      if (call.result == 1 || call.error == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return tovu::Fail("tls handshake: " + write_failure_);
      }
      return tovu::Fail("tls handshake: " + FailureText(call.error, call.sys_errno));
    }
  }

  tovu::Result<std::size_t> ReadSome(std::span<char> buf,
                                     net::Clock::time_point deadline) override {
    // What reads on behalf of writes brought has arrived already: it comes before any failure,
    // whichever operation met it, and before the deadline's.
    if (held_pos_ < held_.size()) {
      const std::size_t n = std::min(buf.size(), held_.size() - held_pos_);
      std::copy_n(held_.data() + held_pos_, n, buf.data());
      held_pos_ += n;
      if (held_pos_ == held_.size()) {
        // A large hold's room goes with it.
        std::string().swap(held_);
        held_pos_ = 0;
      }
      return n;
    }
    if (broken_) return tovu::Fail("read: connection broken");
    // Before every read, not only before a wait: a peer that keeps the socket full would
    // otherwise hold the read for as long as it likes.
    if (net::Clock::now() >= deadline) return Break("read: timed out");
    if (!read_failure_.empty()) {
      broken_ = true;
      return tovu::Fail("read: " + read_failure_);
    }
    // A service sends each report in a TLS record of its own, and many arrive in one socket
    // read: a read decrypts what has arrived at once, and polls the socket only when TLS needs
    // more from the peer.
    const int size = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    SSL* ssl = ssl_.get();
    for (;;) {
      const Call call = Run([&] { return SSL_read(ssl, buf.data(), size); });
      const Sent sent = Send(deadline);
      if (call.result > 0) return static_cast<std::size_t>(call.result);
      if (sent == Sent::kTimedOut) return Break("read: timed out");
      if (call.error == SSL_ERROR_WANT_READ) {
        if (auto why = WaitFor(fd_.get(), POLLIN, deadline)) return Break("read: " + *why);
        continue;
      }
      broken_ = true;
      return tovu::Fail("read: " + FailureText(call.error, call.sys_errno));
    }
  }

  tovu::Result<void> WriteAll(std::string_view bytes, net::Clock::time_point deadline) override {
    // A failure that a read met and did not tell is told by the first write after it.
    if (!write_failure_.empty()) {
      return tovu::Fail("write: " + std::exchange(write_failure_, std::string()));
    }
    if (broken_ || write_broken_) return tovu::Fail("write: connection broken");
    SSL* ssl = ssl_.get();
    while (!bytes.empty()) {
      if (HandshakePending()) {
        if (auto r = ReadAside(deadline); !r) return r;
        continue;
      }
      // A record at a time, so that no more than one waits in memory.
      const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), 16 * 1024));
      const Call call = Run([&] { return SSL_write(ssl, bytes.data(), size); });
      const Sent sent = Send(deadline);
      if (sent == Sent::kTimedOut) return Break("write: timed out");
      if (sent == Sent::kFailed) {
        return tovu::Fail("write: " + std::exchange(write_failure_, std::string()));
      }
      if (call.result > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(call.result));
        continue;
      }
      // TLS needs the peer's bytes first: a read gets them (it is a handshake that needs them,
      // which the next round sees).
      if (call.error == SSL_ERROR_WANT_READ) {
        if (!HandshakePending()) {
          if (auto why = WaitFor(fd_.get(), POLLIN, deadline)) return Break("write: " + *why);
        }
        continue;
      }
      // A peer that has gone away may still have sent records before it went: they stay
      // readable. Only writing is over.
      write_broken_ = true;
      return tovu::Fail("write: " + FailureText(call.error, call.sys_errno));
    }
    return {};
  }

 private:
  struct Call {
    int result;     // what OpenSSL returned
    int error;      // SSL_get_error of it; SSL_ERROR_NONE on success
    int sys_errno;  // errno right after it
  };

  template <class F>
  Call Run(F f) {
    ERR_clear_error();
    errno = 0;
    const int result = f();
    const int sys_errno = errno;
    return {result, result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result), sys_errno};
  }

  // OpenSSL's own state, and nothing kept beside it: a request for a new handshake that it has
  // taken and not yet started (it puts one off while read-ahead bytes remain, and then starts
  // it from whichever call comes next), or a handshake under way. A HelloRequest that it skips,
  // as one that comes during a handshake, leaves no trace here.
  bool HandshakePending() const {
    return SSL_renegotiate_pending(ssl_.get()) == 1 || SSL_in_init(ssl_.get()) != 0;
  }

  // One read on behalf of a write that must wait for a handshake: its data is held for
  // ReadSome, and its end or failure is told by ReadSome after the held bytes. It waits for the
  // peer only while the handshake needs it.
  //
  // A peer that keeps sending data instead of finishing the handshake is held to kHeldLimit:
  // then the write fails, having sent none of its bytes, and nothing that arrived is lost.
  // ReadSome gives it all and reads on, driving the handshake itself; a later write goes once
  // the handshake is done.
  tovu::Result<void> ReadAside(net::Clock::time_point deadline) {
    if (held_.size() - held_pos_ >= kHeldLimit) {
      return tovu::Fail(
          "write: the peer sent more than 1 MiB while this write waited for its "
          "TLS handshake");
    }
    if (net::Clock::now() >= deadline) return Break("write: timed out");
    std::array<char, 16 * 1024> chunk;
    const Call call = Run([&] { return SSL_read(ssl_.get(), chunk.data(), int(chunk.size())); });
    if (call.result > 0) {
      held_.erase(0, std::exchange(held_pos_, 0));
      held_.append(chunk.data(), static_cast<std::size_t>(call.result));
    }
    const Sent sent = Send(deadline);
    if (sent == Sent::kTimedOut) return Break("write: timed out");
    if (sent == Sent::kFailed) {
      return tovu::Fail("write: " + std::exchange(write_failure_, std::string()));
    }
    if (call.result > 0) return {};
    if (call.error == SSL_ERROR_WANT_READ) {
      if (!HandshakePending()) return {};
      if (auto why = WaitFor(fd_.get(), POLLIN, deadline)) return Break("write: " + *why);
      return {};
    }
    read_failure_ = FailureText(call.error, call.sys_errno);
    write_broken_ = true;
    return tovu::Fail("write: " + read_failure_);
  }

  enum class Sent { kAll, kFailed, kTimedOut };

  // Sends what TLS has written to memory, waiting for room until `deadline`. After a failure,
  // kept in write_failure_, whatever TLS writes later is dropped: the stream cannot carry it.
  Sent Send(net::Clock::time_point deadline) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out_, &data);
    if (size <= 0) return Sent::kAll;
    Sent outcome = Sent::kAll;
    if (write_broken_) outcome = Sent::kFailed;
    for (std::size_t done = 0; outcome == Sent::kAll && done < static_cast<std::size_t>(size);) {
      const ssize_t n =
          ::send(fd_.get(), data + done, static_cast<std::size_t>(size) - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto why = WaitFor(fd_.get(), POLLOUT, deadline)) {
          outcome = *why == "timed out" ? Sent::kTimedOut : Sent::kFailed;
          write_failure_ = *why;
        }
      } else if (!(n < 0 && errno == EINTR)) {
        outcome = Sent::kFailed;
        write_failure_ = n < 0 ? std::strerror(errno) : "connection broken";
      }
    }
    if (outcome != Sent::kAll) write_broken_ = true;
    BIO_reset(out_);
    return outcome;
  }

  // The operation fails with `text`, which tells whatever went wrong in it, and the stream
  // with it.
  std::unexpected<tovu::Error> Break(std::string text) {
    broken_ = true;
    write_failure_.clear();
    return tovu::Fail(std::move(text));
  }

  Fd fd_;
  Ssl ssl_;
  BIO* out_;  // owned by ssl_
  bool broken_ = false;
  bool write_broken_ = false;
  std::string write_failure_;  // why writing ended, until a write has told it
  std::string held_;           // what reads on behalf of writes brought, from held_pos_
  std::size_t held_pos_ = 0;
  std::string read_failure_;  // why such a read ended, told once held_ is given
};

std::optional<std::string> NonEmpty(const net::Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

void ContextFree::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

tovu::Result<Context> NewContext(const TrustRoots& roots) {
  // The one start of OpenSSL in the program: no configuration file of the machine's, no module.
  // Only the first call does anything, and it costs next to nothing after.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                           OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    ERR_clear_error();
    return tovu::Fail("tls: cannot initialise OpenSSL");
  }
  Context ctx;
  ctx.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx.ctx) return tovu::Fail(CannotMake("a TLS context"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    ERR_clear_error();
    return tovu::Fail("tls: cannot limit the protocol versions");
  }
  // Keys of at least 112 bits' strength (RSA and DH of 2048 bits), no SHA-1 signatures: what a
  // careful machine configures, set here because no machine's configuration is read.
  SSL_CTX_set_security_level(c, 2);
  // A name is matched against the certificate's DNS names alone, whole labels only: a
  // certificate without one names no host, whatever its subject says.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(c), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                             X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The executable is self-contained, so OpenSSL's built-in default paths say nothing about
  // the machine it runs on: the roots are only ever taken from the places named here. A
  // missing bundle or directory is no error of its own, since the other half may hold the
  // root: verification reports the missing root, and names those that the user named.
  const auto unusable = [&ctx](std::string entry) {
    if (!ctx.unusable_roots.empty()) ctx.unusable_roots += "; ";
    ctx.unusable_roots += OneLine(std::move(entry));
  };
  for (const auto& file : roots.files) {
    if (SSL_CTX_load_verify_file(c, file.c_str()) == 1) break;
    if (!roots.files_from.empty())
      unusable(roots.files_from + " " + file + ": " + WhyNoBundle(file));
  }
  for (const auto& dir : roots.dirs) {
    SSL_CTX_load_verify_dir(c, dir.c_str());
    if (roots.dirs_from.empty()) continue;
    if (auto why = WhyNoDirectory(dir)) unusable(roots.dirs_from + " " + dir + ": " + *why);
  }
  ERR_clear_error();
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // A record that has arrived is read with those behind it in one system call.
  SSL_CTX_set_read_ahead(c, 1);
  // A new handshake that a TLS 1.2 service asks for is carried out, not refused: services do
  // ask for one mid-stream, and many end the connection on a refusal. What it holds of the
  // stream is bounded (see ReadAside), and its chain is verified as the first one was.
  return ctx;
}

TrustRoots SystemTrustRoots(const net::Environment& env) {
  TrustRoots roots;
  if (auto file = NonEmpty(env, "SSL_CERT_FILE")) {
    roots.files = {*file};
    roots.files_from = "SSL_CERT_FILE";
  } else {
    roots.files = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL, CentOS
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/ssl/cert.pem",                                  // Alpine
    };
  }
  if (auto dirs = NonEmpty(env, "SSL_CERT_DIR")) {
    roots.dirs_from = "SSL_CERT_DIR";
    std::string_view rest = *dirs;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto part = rest.substr(0, colon);
      if (!part.empty()) roots.dirs.emplace_back(part);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  } else {
    roots.dirs = {
        "/etc/ssl/certs",                // Debian, Ubuntu, Alpine, openSUSE
        "/etc/pki/tls/certs",            // Fedora, RHEL
        "/var/lib/ca-certificates/pem",  // openSUSE
    };
  }
  return roots;
}

tovu::Result<std::unique_ptr<net::ByteStream>> Start(int fd, std::string_view host,
                                                     const Context& context,
                                                     net::Clock::time_point deadline) {
  Fd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return tovu::Fail(std::string("tls: ") + std::strerror(errno));
  }
  // The session holds a reference to the context, which may go before it.
  Ssl ssl(SSL_new(context.get()));
  BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return tovu::Fail(CannotMake("a TLS session"));
  }
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  auto stream = std::make_unique<TlsStream>(std::move(owned), std::move(ssl), out);
  if (auto r = stream->Handshake(std::string(host), context.unusable_roots, deadline); !r) {
    return std::unexpected(r.error());
  }
  return stream;
}

tovu::Result<std::unique_ptr<net::ByteStream>> Start(int fd, std::string_view host,
                                                     const TrustRoots& roots,
                                                     net::Clock::time_point deadline) {
  auto ctx = NewContext(roots);
  if (!ctx) {
    ::close(fd);
    return std::unexpected(ctx.error());
  }
  return Start(fd, host, *ctx, deadline);
}

}  // namespace tls
