#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "net/host.hpp"

namespace net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// Waits until `fd` is ready for `events` (or has an error or its end: the next call on it
// tells), or `until` passes. False when out of time.
bool WaitForRoomOrData(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, events, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n != 0 && !(n < 0 && errno == EINTR)) return true;
  }
}

// The socket beneath TLS, with the bytes a tunnel read past its own answer served first: they
// are already the peer's TLS records.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  PrefixedSocket(tcp::socket socket, std::string prefix)
      : socket_(std::move(socket)), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (offset_ == prefix_.size()) {
            socket_.async_read_some(b, [this, h = std::move(handler)](boost::system::error_code ec,
                                                                      std::size_t n) mutable {
              delivered_ += n;
              std::move(h)(ec, n);
            });
            return;
          }
          const std::size_t n = asio::buffer_copy(b, asio::buffer(prefix_) + offset_);
          offset_ += n;
          delivered_ += n;
          asio::post(socket_.get_executor(),
                     asio::append(std::move(handler), boost::system::error_code(), n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // The synchronous halves serve reads (see TlsStream::ReadSome). With the socket non-blocking,
  // a read that finds nothing fails with would_block at once. A write is rare there (TLS
  // answering the peer's request for a new handshake, say) and must not be cut short, so it
  // waits for room until the deadline.
  boost::system::error_code MakeNonBlocking() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    return ec;
  }

  void SetWriteDeadline(Clock::time_point deadline) { write_deadline_ = deadline; }
  /// A synchronous write ran out of time.
  bool TimedOut() const { return timed_out_; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    std::size_t n = 0;
    if (offset_ == prefix_.size()) {
      n = socket_.read_some(buffers, ec);
    } else {
      n = asio::buffer_copy(buffers, asio::buffer(prefix_) + offset_);
      offset_ += n;
      ec = {};
    }
    delivered_ += n;
    return n;
  }

  /// Every byte handed up to TLS so far.
  std::uint64_t Delivered() const { return delivered_; }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!WaitForRoomOrData(socket_.native_handle(), POLLOUT, write_deadline_)) {
        ec = asio::error::timed_out;
        timed_out_ = true;
        return 0;
      }
    }
  }

 private:
  tcp::socket socket_;
  std::string prefix_;
  std::size_t offset_ = 0;
  Clock::time_point write_deadline_{};
  bool timed_out_ = false;
  std::uint64_t delivered_ = 0;
};

// Errors of the OpenSSL category carry the library's reason text; keep every text on one line.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

tovu::Result<ssl::context> NewContext(const TrustRoots& roots) {
  try {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX* c = ctx.native_handle();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
      return tovu::Fail("tls: cannot limit the protocol versions");
    }
    // The executable is self-contained, so OpenSSL's built-in default paths say nothing about
    // the machine it runs on: the roots are only ever taken from the places named here.
    for (const auto& file : roots.files) {
      if (SSL_CTX_load_verify_file(c, file.c_str()) == 1) break;
    }
    for (const auto& dir : roots.dirs) SSL_CTX_load_verify_dir(c, dir.c_str());
    // A missing bundle is no error of its own: verification reports the missing root.
    ERR_clear_error();
    ctx.set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error& e) {
    return tovu::Fail(OneLine(std::string("tls: ") + e.what()));
  }
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<asio::io_context> io, tcp::socket socket, std::string read_ahead,
            ssl::context ctx)
      : io_(std::move(io)),
        ctx_(std::move(ctx)),
        stream_(PrefixedSocket(std::move(socket), std::move(read_ahead)), ctx_) {}

  tovu::Result<void> Handshake(const std::string& host, Clock::time_point deadline) {
    SSL* ssl = stream_.native_handle();
    const bool literal = ParseIp(host).has_value();
    // Server names are host names only (RFC 6066); an address is checked as an address.
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                               : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                     SSL_set1_host(ssl, host.c_str()) == 1;
    if (!named) {
      ERR_clear_error();
      return tovu::Fail("tls: cannot use the host name " + host);
    }
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    boost::system::error_code ec = asio::error::would_block;
    stream_.async_handshake(ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
    if (!RunUntil(*io_, deadline, [this] { Break(); })) {
      return tovu::Fail("tls handshake: timed out");
    }
    if (ec) {
      broken_ = true;
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return tovu::Fail(std::string("tls: certificate verify failed: ") +
                          X509_verify_cert_error_string(verify));
      }
      return tovu::Fail(OneLine("tls handshake: " + ec.message()));
    }
    return {};
  }

  /// Reads from then on find out at once whether the socket holds anything (see ReadSome).
  tovu::Result<void> ReadWithoutWaiting() {
    if (auto ec = stream_.next_layer().MakeNonBlocking()) {
      broken_ = true;
      return tovu::Fail(OneLine("tls: " + ec.message()));
    }
    return {};
  }

  tovu::Result<std::size_t> ReadSome(std::span<char> buf, Clock::time_point deadline) override {
    if (broken_) return tovu::Fail("read: connection broken");
    // A service sends each report in a TLS record of its own, and many arrive in one socket
    // read. So a read decrypts what has arrived at once, and waits for the socket (poll(2),
    // under the deadline) only when TLS needs more from the peer; a turn of the event loop
    // would poll the socket for every record. It drives the same TLS engine as the handshake's
    // asynchronous operations, so data, errors and their texts are the same.
    stream_.next_layer().SetWriteDeadline(deadline);
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (!ec && n > 0) return n;
      if (ec && stream_.next_layer().TimedOut()) {
        Break();
        return tovu::Fail("read: timed out");
      }
      if (ec && ec != asio::error::would_block) {
        broken_ = true;
        return tovu::Fail(OneLine("read: " + ec.message()));
      }
      if (!WaitForRoomOrData(stream_.lowest_layer().native_handle(), POLLIN, deadline)) {
        Break();
        return tovu::Fail("read: timed out");
      }
    }
  }

  void AwaitReadable(Clock::time_point until) override {
    if (broken_) return;
    // Bytes that TLS has not yet consumed are somewhere above the socket: in the engine's input
    // buffer or its BIO, or decrypted inside the session. Then a read finds them at once.
    SSL* ssl = stream_.native_handle();
    if (SSL_has_pending(ssl) == 1 ||
        stream_.next_layer().Delivered() != BIO_number_read(SSL_get_rbio(ssl))) {
      return;
    }
    WaitForRoomOrData(stream_.lowest_layer().native_handle(), POLLIN, until);
  }

  tovu::Result<void> WriteAll(std::string_view bytes, Clock::time_point deadline) override {
    if (broken_ || write_broken_) return tovu::Fail("write: connection broken");
    boost::system::error_code ec = asio::error::would_block;
    asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                      [&](boost::system::error_code e, std::size_t) { ec = e; });
    if (!RunUntil(*io_, deadline, [this] { Break(); })) return tovu::Fail("write: timed out");
    if (ec) {
      // A peer that has gone away may still have sent records before it went: they stay
      // readable. Only writing is over.
      write_broken_ = true;
      return tovu::Fail(OneLine("write: " + ec.message()));
    }
    return {};
  }

 private:
  // Closing the socket is the one way to stop a TLS operation half-way; the session is then
  // unusable, and says so to every later call.
  void Break() {
    broken_ = true;
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

  std::unique_ptr<asio::io_context> io_;
  ssl::context ctx_;
  ssl::stream<PrefixedSocket> stream_;
  bool broken_ = false;
  bool write_broken_ = false;
};

std::optional<std::string> NonEmpty(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

TrustRoots SystemTrustRoots(const Environment& env) {
  TrustRoots roots;
  if (auto file = NonEmpty(env, "SSL_CERT_FILE")) {
    roots.files = {*file};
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

tovu::Result<std::unique_ptr<ByteStream>> StartTls(std::unique_ptr<asio::io_context> io,
                                                   tcp::socket socket, std::string read_ahead,
                                                   std::string_view host, const TrustRoots& roots,
                                                   Clock::time_point deadline) {
  auto ctx = NewContext(roots);
  if (!ctx) return std::unexpected(ctx.error());
  auto tls = std::make_unique<TlsStream>(std::move(io), std::move(socket), std::move(read_ahead),
                                         std::move(*ctx));
  if (auto r = tls->Handshake(std::string(host), deadline); !r) return std::unexpected(r.error());
  if (auto r = tls->ReadWithoutWaiting(); !r) return std::unexpected(r.error());
  return tls;
}

}  // namespace net
