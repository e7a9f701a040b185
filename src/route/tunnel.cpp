/*
 * Negotiates a tunnel to a host and port with an HTTP or SOCKS5 proxy over a socket that is
 * already connected, and reports how it went. OpenTunnel gives its caller a plain blocking call:
 * it picks one of two coroutines, spawns it on the io_context and runs that context until the
 * negotiation ends or the deadline passes. Both coroutines return the same thing, an error text or
 * the bytes that arrived behind the proxy's answer, so the caller need not know which protocol
 * ran. DialProxy makes the connection and comes first.
 */
#include "route/tunnel.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "base/base64.hpp"
#include "net/host.hpp"
#include "route/dial.hpp"

namespace route {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Completion token of every step: errors come back as values, never as exceptions.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using Negotiation = asio::awaitable<tovu::Result<std::string>>;

// A failure of the connection to the proxy names the proxy, so that it is not taken for the
// service's; what the proxy answers says "proxy:" and its own words.
std::string IoError(const Proxy& proxy, std::string_view while_doing, const error_code& ec) {
  // The same event has three names: a plain read reports eof, while Beast's header read reports
  // end_of_stream when nothing of the answer had come and partial_message when it broke off
  // inside. `while_doing` completes the sentence, as in "connection closed before the SOCKS5
  // method choice"; other errors leave it out and give the system's text.
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return ProxyName(proxy) + ": connection closed " + std::string(while_doing);
  }
  return ProxyName(proxy) + ": " + ec.message();
}

// Takes the status line of the answer and stops after the header: the fields say nothing we use,
// and a body, should the proxy announce one, is not the proxy's to send inside a tunnel.
class AnswerParser : public http::basic_parser<false> {
 public:
  int status = 0;      // the status code
  std::string reason;  // the reason text exactly as sent, possibly empty

 private:
  // basic_parser declares these callbacks pure virtual, so each needs a body here even when it has
  // nothing to do.
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view text, int, error_code&) override {
    status = code;
    // Copied, because `text` points into the read buffer and is good only during this call.
    reason = text;
  }
  void on_field_impl(http::field, boost::beast::string_view, boost::beast::string_view,
                     error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view, error_code&) override {
    return 0;
  }
  void on_finish_impl(error_code&) override {}
};

// `sock` and `proxy` are references and `host` is a view, so what they refer to must outlive the
// coroutine, across each suspension.
Negotiation HttpConnect(tcp::socket& sock, const Proxy& proxy, std::string_view host,
                        std::uint16_t port) {
  // CONNECT's target and Host: host:port, an IPv6 literal in brackets.
  const std::string target = net::Authority(host, port);
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                        "\r\nUser-Agent: tovu-status/" TOVU_VERSION "\r\n";
  // Without a password no credentials are sent, even if a user name is set.
  if (proxy.password) {
    request +=
        "Proxy-Authorization: Basic " + tovu::Base64(proxy.user + ":" + *proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), kNoThrow); ec) {
    co_return tovu::Fail(IoError(proxy, "before the CONNECT request was sent", ec));
  }

  // The parser takes the header only; whatever the last read brought in beyond it stays in
  // `buffer` and is given to the caller.
  boost::beast::flat_buffer buffer;
  AnswerParser answer;
  if (auto [ec, n] = co_await http::async_read_header(sock, buffer, answer, kNoThrow); ec) {
    // Beast's HTTP errors share one category, so comparing categories catches any parse error
    // without listing them. The two that mean a closed connection belong to that category too and
    // are let through to IoError.
    if (ec.category() == http::make_error_code(http::error::bad_status).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_return tovu::Fail("proxy: malformed answer to CONNECT: " + ec.message());
    }
    co_return tovu::Fail(IoError(proxy, "before the answer to CONNECT", ec));
  }
  // A 407 sent with the reason "Proxy Authentication Required" fails with just those words; sent
  // with no reason, it fails with "proxy: tunnel refused with status 407".
  if (answer.status != 200) {
    if (answer.reason.empty()) {
      co_return tovu::Fail("proxy: tunnel refused with status " + std::to_string(answer.status));
    }
    co_return tovu::Fail(answer.reason);
  }
  // The header has been consumed from `buffer`, so what is left starts right behind its blank
  // line. It is copied out because the buffer ends with this coroutine.
  co_return std::string(static_cast<const char*>(buffer.data().data()), buffer.size());
}

// Gives an empty view for a code outside 1 to 8; the caller then prints the number, so 9 becomes
// "reply code 9".
std::string_view Socks5Reply(unsigned code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return {};
  }
}

// The endpoint as SOCKS5 names it: an IP literal by its address, anything else by host name.
tovu::Result<std::string> Socks5Address(std::string_view host) {
  const auto ip = net::ParseIp(host);
  if (ip && ip->is_v4()) {
    const auto b = ip->to_v4().to_bytes();
    return std::string("\x01") + std::string(b.begin(), b.end());
  }
  if (ip) {
    const auto b = ip->to_v6().to_bytes();
    return std::string("\x04") + std::string(b.begin(), b.end());
  }
  // The length travels in a single byte, so 256 would wrap to 0 and the proxy would misread all
  // that follows.
  if (host.empty() || host.size() > 255) {
    return tovu::Fail("proxy: SOCKS5 takes host names of 1 to 255 bytes");
  }
  // A name is sent unresolved and the proxy looks it up. "example.com" becomes 0x03, 0x0B (11),
  // then its 11 bytes.
  return std::string("\x03") + static_cast<char>(host.size()) + std::string(host);
}

// No read-ahead buffer is kept here: each read asks for exactly the bytes the next field takes. A
// larger read could swallow bytes of the far end along with the proxy's.
Negotiation Socks5Connect(tcp::socket& sock, const Proxy& proxy, std::string_view host,
                          std::uint16_t port) {
  const bool offer_auth = proxy.HasCredentials();
  // Credentials without a password log in with an empty one, sent as length 0.
  const std::string password = proxy.password.value_or("");
  if (offer_auth && (proxy.user.empty() || proxy.user.size() > 255)) {
    co_return tovu::Fail("proxy: SOCKS5 takes user names of 1 to 255 bytes");
  }
  if (offer_auth && password.size() > 255) {
    co_return tovu::Fail("proxy: SOCKS5 takes passwords of at most 255 bytes");
  }
  // Built before the greeting, like the length checks above, so an unusable host fails before
  // anything is sent to the proxy.
  auto address = Socks5Address(host);
  if (!address) co_return std::unexpected(address.error());

  // Method selection: "no authentication", plus "user name and password" with credentials.
  const std::string hello =
      offer_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(hello), kNoThrow); ec) {
    co_return tovu::Fail(IoError(proxy, "before the SOCKS5 greeting was sent", ec));
  }
  std::array<std::uint8_t, 2> choice{};
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(choice), kNoThrow); ec) {
    co_return tovu::Fail(IoError(proxy, "before the SOCKS5 method choice", ec));
  }
  if (choice[0] != 0x05) co_return tovu::Fail("proxy: the proxy does not speak SOCKS5");
  if (choice[1] == 0xFF) {
    co_return tovu::Fail(offer_auth
                             ? "proxy: the SOCKS5 proxy accepted no offered authentication method"
                             : "proxy: the SOCKS5 proxy requires authentication");
  }
  // The proxy may choose 0x00 even when credentials were offered; the login is then skipped. A
  // choice of 0x02 that was not offered falls through to the error below.
  if (choice[1] == 0x02 && offer_auth) {
    // Login layout: version 1, then user name and password, each behind its length byte. User "ab"
    // with password "xyz" gives 01 02 'a' 'b' 03 'x' 'y' 'z'.
    std::string login = "\x01";
    login += static_cast<char>(proxy.user.size());
    login += proxy.user;
    login += static_cast<char>(password.size());
    login += password;
    if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(login), kNoThrow); ec) {
      co_return tovu::Fail(IoError(proxy, "before the SOCKS5 login was sent", ec));
    }
    std::array<std::uint8_t, 2> status{};
    if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(status), kNoThrow); ec) {
      co_return tovu::Fail(IoError(proxy, "before the SOCKS5 login answer", ec));
    }
    if (status[1] != 0x00) co_return tovu::Fail("proxy: SOCKS5 authentication failed");
  } else if (choice[1] != 0x00) {
    co_return tovu::Fail("proxy: the SOCKS5 proxy chose an authentication method not offered");
  }

  // The explicit length 3 keeps the trailing zero byte, at which a plain C string would end.
  std::string request = std::string("\x05\x01\x00", 3) + *address;
  // The port goes high byte first: 443 is 0x01BB, sent as 0x01 0xBB.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  if (auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), kNoThrow); ec) {
    co_return tovu::Fail(IoError(proxy, "before the SOCKS5 connect request was sent", ec));
  }
  // The fixed start of the reply: version, reply code, a reserved byte, address type. How much
  // follows depends on the last one.
  std::array<std::uint8_t, 4> head{};
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(head), kNoThrow); ec) {
    co_return tovu::Fail(IoError(proxy, "before the SOCKS5 connect answer", ec));
  }
  if (head[0] != 0x05) co_return tovu::Fail("proxy: malformed SOCKS5 connect answer");
  // Checked before the address type, so that a refusal is told by its own reason whatever address
  // comes with it.
  if (head[1] != 0x00) {
    const std::string_view meaning = Socks5Reply(head[1]);
    co_return tovu::Fail(
        "proxy: SOCKS5 connect failed: " +
        (meaning.empty() ? "reply code " + std::to_string(head[1]) : std::string(meaning)));
  }
  // The bound address is of no use to us, but it has to be read to the last byte: whatever
  // follows it is the far end's.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 4;
      break;
    case 0x04:
      rest = 16;
      break;
    case 0x03: {
      std::array<std::uint8_t, 1> size{};
      if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(size), kNoThrow); ec) {
        co_return tovu::Fail(IoError(proxy, "inside the SOCKS5 connect answer", ec));
      }
      // Any value of the byte is fine: 0 leaves just the port to read, and 255 fills `bound`
      // exactly.
      rest = size[0];
      break;
    }
    default:
      co_return tovu::Fail("proxy: SOCKS5 connect answer has unknown address type " +
                           std::to_string(head[3]));
  }
  // Room for the longest address, a 255-byte name, and the two bytes of port that follow every
  // kind. An IPv4 reply reads 4 + 2 = 6 of them.
  std::array<std::uint8_t, 255 + 2> bound{};
  if (auto [ec, n] =
          co_await asio::async_read(sock, asio::buffer(bound.data(), rest + 2), kNoThrow);
      ec) {
    co_return tovu::Fail(IoError(proxy, "inside the SOCKS5 connect answer", ec));
  }
  // The reply is read exactly; bytes that came with it are given as a CONNECT answer's are.
  error_code ec;
  // Asks how much has already arrived, so that the read below has data waiting. With nothing there
  // the read is skipped, since it would wait for the far end to speak.
  std::string behind(sock.available(ec), '\0');
  if (!ec && !behind.empty()) behind.resize(sock.read_some(asio::buffer(behind), ec));
  if (ec) co_return tovu::Fail(IoError(proxy, "after the SOCKS5 connect answer", ec));
  co_return behind;
}

}  // namespace

tovu::Result<std::string> OpenTunnel(asio::io_context& ctx, tcp::socket& sock, const Proxy& proxy,
                                     std::string_view host, std::uint16_t port,
                                     net::Clock::time_point deadline) {
  // Stays empty until the completion handler has run, which tells "no result" from a result that
  // is an error.
  std::optional<tovu::Result<std::string>> outcome;
  // Calling the coroutine only creates it; its first step runs once it is spawned and the context
  // is run.
  auto negotiation = proxy.kind == ProxyKind::kHttp ? HttpConnect(sock, proxy, host, port)
                                                    : Socks5Connect(sock, proxy, host, port);
  asio::co_spawn(ctx, std::move(negotiation),
                 [&outcome](std::exception_ptr thrown, tovu::Result<std::string> result) {
                   // After an exception `result` is merely a default value and not the
                   // negotiation's answer, so it must not be stored as one.
                   if (!thrown) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& e) {
                     outcome = tovu::Fail(std::string("proxy: ") + e.what());
                   } catch (...) {
                     outcome = tovu::Fail("proxy: negotiation failed");
                   }
                 });
  // Closing the socket makes the pending read or write complete with an error instead of waiting
  // on.
  const bool in_time = RunUntil(ctx, deadline, [&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  // Tested before `outcome`, so that an error caused by the close does not hide the timeout.
  if (!in_time) return tovu::Fail(ProxyName(proxy) + ": timed out");
  if (!outcome) return tovu::Fail("proxy: negotiation failed");
  // The explicit move is needed: `*outcome` is not a plain local name, so returning it would copy.
  return std::move(*outcome);
}

std::string ProxyName(const Proxy& proxy) {
  return "proxy " + net::Authority(proxy.host, proxy.port);
}

tovu::Result<void> DialProxy(asio::io_context& io, tcp::socket& sock, const Proxy& proxy,
                             net::Clock::time_point deadline) {
  auto dialled = Dial(io, sock, proxy.host, proxy.port, deadline);
  if (!dialled) return tovu::Fail(ProxyName(proxy) + ": " + dialled.error().text);
  return {};
}

}  // namespace route
