#include "status-service/service.hpp"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "json/writer.hpp"
#include "utils/parse.hpp"

namespace statussvc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::array<std::string_view, 10> kFleet = {
    "edge-fra1.tovu.example", "edge-ams1.tovu.example", "edge-lon1.tovu.example",
    "edge-par1.tovu.example", "edge-waw1.tovu.example", "edge-nyc1.tovu.example",
    "edge-sfo1.tovu.example", "edge-sin1.tovu.example", "edge-syd1.tovu.example",
    "edge-gru1.tovu.example",
};

// How each server of the fleet stands for a resource, one letter per server: O reconciled,
// S stale, E failed on the server, T the server did not answer (an error report of its own).
struct Resource {
  std::string_view ns;
  std::string_view kind;
  std::string_view name;
  std::string_view fleet;
};
constexpr std::array<Resource, 6> kResources = {{
    {"demo", "cdn", "www", "OOSOOEOTOS"},
    {"demo", "cdn", "static", "OOOOOOOOOO"},
    {"demo", "cdn", "media", "SSOOOOSOOO"},
    {"demo", "domainzone", "tovu.example", "OOOOOOOOSO"},
    {"staging", "cdn", "www", "EEOSOOOOOO"},
    {"staging", "domainzone", "staging.tovu.example", "OOSSOOOOOO"},
}};

// Generous for a loopback peer, short enough that a stuck client does not hold a slot for long.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kRequestTime = std::chrono::seconds(30);
constexpr std::size_t kMaxRequest = 64 * 1024;

protocol::Response Refusal(std::int64_t code, std::string message) {
  return {.Message = std::move(message), .Server = "", .Code = code, .Reconciled = false};
}

protocol::Response Report(std::string_view server, char state) {
  switch (state) {
    case 'O':
      return {.Message = "", .Server = std::string(server), .Code = 200, .Reconciled = true};
    case 'S':
      return {.Message = "", .Server = std::string(server), .Code = 200, .Reconciled = false};
    case 'E':
      return {.Message = "deployment failed", .Server = std::string(server), .Code = 500};
    default:
      return Refusal(504, std::string(server) + " did not answer in time");
  }
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// What a conversation runs on: TLS over TCP, or TCP alone. One type for both, so that the
// conversation and Beast's WebSocket operations are compiled once, not once per stream type
// (the larger part of this file's compile time); the TLS or TCP operation is picked per call.
class Transport {
 public:
  using executor_type = asio::any_io_executor;

  explicit Transport(beast::tcp_stream tcp)
      : tcp_(std::make_unique<beast::tcp_stream>(std::move(tcp))) {}
  explicit Transport(beast::ssl_stream<beast::tcp_stream> tls)
      : tls_(std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(tls))) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : tcp_->get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this]<class Handler>(Handler&& handler, const Buffers& b) {
          in_.Take(b);
          auto done = Erase<std::size_t>(std::forward<Handler>(handler));
          if (tls_) {
            tls_->async_read_some(in_.Span(), std::move(done));
          } else {
            tcp_->async_read_some(in_.Span(), std::move(done));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this]<class Handler>(Handler&& handler, const Buffers& b) {
          out_.Take(b);
          auto done = Erase<std::size_t>(std::forward<Handler>(handler));
          if (tls_) {
            tls_->async_write_some(out_.Span(), std::move(done));
          } else {
            tcp_->async_write_some(out_.Span(), std::move(done));
          }
        },
        token, buffers);
  }

  // What the WebSocket layer calls when a limit passes, and to end the connection.
  friend void beast_close_socket(Transport& t) {
    error_code ignored;
    (t.tls_ ? beast::get_lowest_layer(*t.tls_) : *t.tcp_).socket().close(ignored);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, Transport& t, Handler&& handler) {
    using websocket::async_teardown;
    auto done = t.Erase<>(std::forward<Handler>(handler));
    if (t.tls_) {
      async_teardown(role, *t.tls_, std::move(done));
    } else {
      async_teardown(role, *t.tcp_, std::move(done));
    }
  }

 private:
  // A completion handler of any type as one type, still run by the executor it asks for, so
  // that the operations underneath are compiled for this one type only.
  template <class... Result>
  using Done =
      asio::executor_binder<std::move_only_function<void(error_code, Result...)>, executor_type>;
  template <class... Result, class Handler>
  Done<Result...> Erase(Handler&& handler) {
    executor_type ex = asio::get_associated_executor(handler, get_executor());
    return asio::bind_executor(std::move(ex), std::move_only_function<void(error_code, Result...)>(
                                                  std::forward<Handler>(handler)));
  }

  // The buffers of the one operation under way in a direction, which must outlive its start;
  // the first 16 of them, as a read or write of some bytes may take fewer than offered.
  template <class Buffer>
  struct Buffers {
    std::array<Buffer, 16> list{};
    std::size_t size = 0;
    template <class Sequence>
    void Take(const Sequence& sequence) {
      size = 0;
      for (auto it = asio::buffer_sequence_begin(sequence);
           it != asio::buffer_sequence_end(sequence) && size < list.size(); ++it) {
        list[size++] = Buffer(*it);
      }
    }
    std::span<const Buffer> Span() const { return {list.data(), size}; }
  };

  std::unique_ptr<beast::tcp_stream> tcp_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
  Buffers<asio::mutable_buffer> in_;
  Buffers<asio::const_buffer> out_;
};

// One exchange on an open connection: the opening handshake, the request, the reports, the close.
asio::awaitable<void> Converse(Transport transport, const Options& opts) {
  websocket::stream<Transport> ws(std::move(transport));
  error_code ec;
  auto on_error = asio::redirect_error(asio::use_awaitable, ec);
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = kHandshakeTime;
  limits.idle_timeout = kRequestTime;
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.read_message_max(kMaxRequest);
  co_await ws.async_accept(on_error);
  if (ec) co_return;

  beast::flat_buffer request;
  co_await ws.async_read(request, on_error);
  if (ec) co_return;
  // The client reads without writing from here on; an idle limit would cut a long stream.
  limits.idle_timeout = websocket::stream_base::none();
  ws.set_option(limits);

  const auto reports = Answer(beast::buffers_to_string(request.data()), opts);
  ws.text(true);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto& report : reports) {
    if (opts.interval.count() > 0) {
      pause.expires_after(opts.interval);
      co_await pause.async_wait(on_error);
      if (ec) co_return;
    }
    const std::string message = MarshalResponse(report);
    co_await ws.async_write(asio::buffer(message), on_error);
    if (ec) co_return;
  }
  co_await ws.async_close(websocket::close_code::normal, on_error);
}

// Over TLS with `tls`, or in plain text when it is null.
asio::awaitable<void> Serve(tcp::socket socket, ssl::context* tls, const Options& opts) {
  if (tls == nullptr) {
    co_await Converse(Transport(beast::tcp_stream(std::move(socket))), opts);
    co_return;
  }
  error_code ec;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  beast::get_lowest_layer(stream).expires_after(kHandshakeTime);
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  co_await Converse(Transport(std::move(stream)), opts);
}

}  // namespace

std::vector<Known> Catalogue() {
  std::vector<Known> known;
  for (const auto& r : kResources) known.push_back({r.ns, r.kind, r.name});
  return known;
}

std::vector<protocol::Response> Answer(std::string_view request, const Options& opts) {
  auto req = utils::Parse<protocol::Request>(request);
  if (!req) return {Refusal(400, "malformed request")};
  // The token is checked first and never echoed.
  if (!SameSecret((*req)->Token, opts.token)) return {Refusal(401, "invalid token")};
  const std::string& kind = (*req)->Kind;
  const std::string& name = (*req)->Name;
  const std::string& ns = (*req)->Namespace;
  if (kind != "cdn" && kind != "domainzone") return {Refusal(400, "unknown kind " + Quoted(kind))};
  const Resource* found = nullptr;
  bool ns_known = false;
  for (const auto& r : kResources) {
    ns_known = ns_known || r.ns == ns;
    if (r.ns == ns && r.kind == kind && r.name == name) found = &r;
  }
  if (!ns_known) return {Refusal(404, "unknown namespace " + Quoted(ns))};
  if (found == nullptr) {
    return {Refusal(404, kind + " " + Quoted(name) + " not found in namespace " + Quoted(ns))};
  }
  std::vector<protocol::Response> reports;
  const std::size_t count = opts.count.value_or(kFleet.size());
  for (std::size_t i = 0; i < count; ++i) {
    reports.push_back(Report(kFleet[i % kFleet.size()], found->fleet[i % kFleet.size()]));
  }
  return reports;
}

std::string MarshalResponse(const protocol::Response& r) {
  std::string out = "{\"message\":";
  json::AppendString(out, r.Message);
  out += ",\"server\":";
  json::AppendString(out, r.Server);
  out += ",\"code\":" + std::to_string(r.Code);
  out += r.Reconciled ? ",\"reconciled\":true}" : ",\"reconciled\":false}";
  return out;
}

// Members in this order so that pending connections, destroyed with the context, never
// outlive the options and TLS context they refer to.
struct Server::Impl {
  Options opts;
  ssl::context tls{ssl::context::tls_server};
  asio::io_context ioc{1};
  std::vector<tcp::acceptor> acceptors;
  std::uint16_t port = 0;
  bool once = false;
  bool plain = false;

  void CloseAcceptors() {
    error_code ignored;
    for (auto& a : acceptors) a.close(ignored);
  }

  asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::connection_aborted) continue;
      if (ec) co_return;
      if (once) CloseAcceptors();
      asio::co_spawn(ioc, Serve(std::move(socket), plain ? nullptr : &tls, opts),
                     [](std::exception_ptr) {});
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

tovu::Result<std::unique_ptr<Server>> Server::Listen(std::uint16_t port,
                                                     const std::filesystem::path& cert,
                                                     const std::filesystem::path& key,
                                                     Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  error_code ec;
  impl->plain = cert.empty() && key.empty();
  if (!impl->plain) {
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1,
                          ec);
    if (!ec) impl->tls.use_certificate_chain_file(cert.string(), ec);
    if (!ec) impl->tls.use_private_key_file(key.string(), ssl::context::pem, ec);
  }
  if (ec) return tovu::Fail("tls: " + ec.message());

  const std::array<asio::ip::address, 2> hosts = {asio::ip::address_v4::loopback(),
                                                  asio::ip::address_v6::loopback()};
  for (const auto& host : hosts) {
    tcp::acceptor acceptor(impl->ioc);
    const tcp::endpoint at(host, port);
    acceptor.open(at.protocol(), ec);
    if (!ec && host.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // IPv4 loopback is required; IPv6 loopback is a bonus that some hosts lack.
      if (host.is_v4()) return tovu::Fail("listen on " + host.to_string() + ": " + ec.message());
      ec.clear();
      continue;
    }
    // The first socket's port, also when asked for any free one, is the service's port.
    port = acceptor.local_endpoint(ec).port();
    impl->port = port;
    impl->acceptors.push_back(std::move(acceptor));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::Port() const { return impl_->port; }

void Server::Run(bool once) {
  impl_->once = once;
  for (auto& acceptor : impl_->acceptors) {
    asio::co_spawn(impl_->ioc, impl_->Accept(acceptor), [](std::exception_ptr) {});
  }
  impl_->ioc.run();
}

void Server::Stop() { impl_->ioc.stop(); }

}  // namespace statussvc
