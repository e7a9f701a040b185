#include "support/ws_server.hpp"

#include <stdlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/deadline.hpp"
#include "net/ws_handshake.hpp"

namespace support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

TestPki::TestPki(const std::vector<std::string>& names) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovu-pki-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto paths = pki::Generate(dir_, names);
  if (!paths) {
    error_ = paths.error().text;
    return;
  }
  paths_ = *paths;
}

TestPki::~TestPki() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string Encode(const Frame& frame) {
  std::string out;
  out.push_back(
      static_cast<char>((frame.fin ? 0x80 : 0) | ((frame.rsv & 0x7) << 4) | (frame.opcode & 0xF)));
  const std::uint64_t size = frame.length.value_or(frame.payload.size());
  const int mask_bit = frame.masked ? 0x80 : 0;
  if (size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(size >> (8 * i)));
  }
  static constexpr char kKey[4] = {0x12, 0x34, 0x56, 0x78};
  if (frame.masked) out.append(kKey, 4);
  for (std::size_t i = 0; i < frame.payload.size(); ++i) {
    out.push_back(static_cast<char>(frame.payload[i] ^ (frame.masked ? kKey[i % 4] : 0)));
  }
  return out;
}

std::string CloseBody(std::uint16_t code, std::string_view reason) {
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return body.append(reason);
}

std::string SwitchingAnswer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         net::AcceptValue(key) + "\r\n\r\n";
}

namespace step {
Step Read() { return {.kind = Step::Kind::kRead}; }
Step Text(std::string payload) { return {.kind = Step::Kind::kText, .data = std::move(payload)}; }
Step Binary(std::string payload) {
  return {.kind = Step::Kind::kBinary, .data = std::move(payload)};
}
Step Fragmented(std::vector<std::string> parts) {
  return {.kind = Step::Kind::kFragmented, .parts = std::move(parts)};
}
Step Raw(std::string bytes) { return {.kind = Step::Kind::kRaw, .data = std::move(bytes)}; }
Step Send(const Frame& frame) { return Raw(Encode(frame)); }
Step Close(std::uint16_t code, std::string reason) {
  return Send({.opcode = 0x8, .payload = CloseBody(code, reason)});
}
Step CloseEmpty() { return Send({.opcode = 0x8}); }
Step Pings(int count, std::chrono::steady_clock::duration interval) {
  return {.kind = Step::Kind::kPings, .interval = interval, .count = count};
}
Step Hold(std::chrono::steady_clock::duration time) {
  return {.kind = Step::Kind::kHold, .interval = time};
}
Step Drop() { return {.kind = Step::Kind::kDrop}; }
Step Reset() { return {.kind = Step::Kind::kReset}; }
Step Collect() { return {.kind = Step::Kind::kCollect}; }
Step Call(std::function<void()> f) { return {.kind = Step::Kind::kCall, .call = std::move(f)}; }
}  // namespace step

WsServer::WsServer(const pki::Paths& pki, std::vector<Step> script, ServerOptions options)
    : pki_(pki), script_(std::move(script)), options_(std::move(options)), acceptor_(io_) {
  error_code ec;
  const tcp::endpoint at(asio::ip::make_address(options_.address, ec), options_.port);
  if (!ec) acceptor_.open(at.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_ = "listen: " + ec.message();
    return;
  }
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

WsServer::~WsServer() {
  if (!thread_.joinable()) return;
  // Runs on the server thread, inside whatever step is waiting.
  asio::post(io_, [this] {
    stopping_ = true;
    if (stop_current_) stop_current_();
    error_code ignored;
    acceptor_.close(ignored);
  });
  thread_.join();
}

std::string WsServer::Endpoint(std::string_view host) const {
  return "wss://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<Record> WsServer::Wait() {
  if (thread_.joinable()) thread_.join();
  return records_;
}

void WsServer::Serve() {
  for (int i = 0; i < options_.connections && !stopping_; ++i) {
    Record record;
    tcp::socket socket(io_);
    error_code ec = asio::error::would_block;
    acceptor_.async_accept(socket, [&](error_code e) { ec = e; });
    const bool in_time = net::RunUntil(io_, Clock::now() + options_.step_timeout, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    if (!in_time || ec) {
      record.error = in_time ? "accept: " + ec.message() : "accept: timed out";
      records_.push_back(std::move(record));
      break;
    }
    // Small answers leave at once: Nagle's algorithm could hold one back, and a Reset step
    // would then throw it away with the connection.
    socket.set_option(tcp::no_delay(true), ec);
    ServeOne(std::move(socket), record);
    stop_current_ = nullptr;
    records_.push_back(std::move(record));
  }
}

void WsServer::ServeOne(tcp::socket socket, Record& record) {
  ssl::context ctx(ssl::context::tls_server);
  error_code ec;
  ctx.use_certificate_chain_file(pki_.cert.string(), ec);
  if (!ec) ctx.use_private_key_file(pki_.key.string(), ssl::context::pem, ec);
  if (ec) {
    record.error = "certificate: " + ec.message();
    return;
  }
  websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), ctx);
  auto& tls = ws.next_layer();
  asio::steady_timer timer(io_);
  auto close_socket = [&] {
    timer.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  stop_current_ = close_socket;

  auto fail = [&](std::string text) {
    if (record.error.empty()) record.error = std::move(text);
    return false;
  };
  // Runs the operation started just before, which stores its result in `result`.
  auto done = [&](std::string_view what, const error_code& result) {
    const std::string w(what);
    if (!net::RunUntil(io_, Clock::now() + options_.step_timeout, close_socket)) {
      return fail(w + ": timed out");
    }
    if (stopping_) return fail(w + ": stopped");
    if (result) return fail(w + ": " + result.message());
    return true;
  };
  auto write = [&](std::string_view what, std::string bytes) {
    asio::async_write(tls, asio::buffer(bytes), [&](error_code e, std::size_t) { ec = e; });
    return done(what, ec);
  };

  tls.async_handshake(ssl::stream_base::server, [&](error_code e) { ec = e; });
  if (!done("tls handshake", ec)) return;

  std::string in;
  std::size_t head_size = 0;
  asio::async_read_until(tls, asio::dynamic_buffer(in), "\r\n\r\n",
                         [&](error_code e, std::size_t n) {
                           ec = e;
                           head_size = n;
                         });
  if (!done("read the handshake request", ec)) return;
  record.request_head = in.substr(0, head_size);
  in.erase(0, head_size);
  http::request_parser<http::empty_body> parser;
  parser.put(asio::buffer(record.request_head), ec);
  if (ec || !parser.is_header_done()) {
    fail("bad handshake request");
    return;
  }
  const bool raw = static_cast<bool>(options_.answer);
  if (raw) {
    if (!write("answer", options_.answer(parser.get()[http::field::sec_websocket_key]))) return;
  } else {
    ws.async_accept(parser.get(), [&](error_code e) { ec = e; });
    if (!done("websocket accept", ec)) return;
  }

  // Raw frames from the client: `in` holds what has arrived and not been parsed.
  auto need = [&](std::size_t n, error_code& result) {
    while (in.size() < n) {
      std::array<char, 16 * 1024> chunk;
      std::size_t got = 0;
      result = asio::error::would_block;
      tls.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t k) {
        result = e;
        got = k;
      });
      if (!net::RunUntil(io_, Clock::now() + options_.step_timeout, close_socket)) {
        result = asio::error::timed_out;
      }
      if (result) return false;
      in.append(chunk.data(), got);
    }
    return true;
  };
  auto read_frame = [&](ClientFrame& frame, error_code& result) {
    if (!need(2, result)) return false;
    const auto b0 = static_cast<unsigned char>(in[0]);
    const auto b1 = static_cast<unsigned char>(in[1]);
    std::uint64_t size = b1 & 0x7F;
    std::size_t head = 2;
    if (size >= 126) {
      const std::size_t bytes = size == 126 ? 2 : 8;
      if (!need(2 + bytes, result)) return false;
      size = 0;
      for (std::size_t i = 0; i < bytes; ++i)
        size = (size << 8) | static_cast<unsigned char>(in[2 + i]);
      head += bytes;
    }
    frame.masked = (b1 & 0x80) != 0;
    const std::size_t key_at = head;
    if (frame.masked) head += 4;
    if (!need(head + size, result)) return false;
    frame.fin = (b0 & 0x80) != 0;
    frame.rsv = (b0 >> 4) & 0x7;
    frame.opcode = b0 & 0xF;
    frame.payload = in.substr(head, size);
    if (frame.masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= in[key_at + i % 4];
    }
    in.erase(0, head + size);
    return true;
  };
  auto ended = [](const error_code& e) {
    return e == asio::error::eof || e == ssl::error::stream_truncated ||
           e == asio::error::connection_reset || e == asio::error::broken_pipe;
  };

  for (const Step& s : script_) {
    switch (s.kind) {
      case Step::Kind::kRead: {
        if (!raw) {
          beast::flat_buffer buffer;
          ws.async_read(buffer, [&](error_code e, std::size_t) { ec = e; });
          if (!done("read a message", ec)) return;
          record.messages.push_back(beast::buffers_to_string(buffer.data()));
          record.binary.push_back(ws.got_binary());
        } else {
          ClientFrame frame;
          if (!read_frame(frame, ec)) return (void)fail("read a message: " + ec.message());
          record.messages.push_back(frame.payload);
          record.binary.push_back(frame.opcode == 0x2);
        }
        break;
      }
      case Step::Kind::kText:
      case Step::Kind::kBinary: {
        const bool text = s.kind == Step::Kind::kText;
        if (raw) {
          if (!write("send", Encode({.opcode = std::uint8_t(text ? 1 : 2), .payload = s.data})))
            return;
        } else {
          ws.text(text);
          ws.async_write(asio::buffer(s.data), [&](error_code e, std::size_t) { ec = e; });
          if (!done("send", ec)) return;
        }
        break;
      }
      case Step::Kind::kFragmented: {
        std::string bytes;
        for (std::size_t i = 0; i < s.parts.size(); ++i) {
          if (i > 0) bytes += Encode({.opcode = 0x9, .payload = "between"});
          bytes += Encode({.fin = i + 1 == s.parts.size(),
                           .opcode = std::uint8_t(i == 0 ? 0x1 : 0x0),
                           .payload = s.parts[i]});
        }
        if (!write("send fragments", std::move(bytes))) return;
        break;
      }
      case Step::Kind::kRaw:
        if (!write("send raw bytes", s.data)) return;
        break;
      case Step::Kind::kPings:
        for (int i = 0; i < s.count; ++i) {
          if (!write("ping", Encode({.opcode = 0x9, .payload = "hb"}))) return;
          timer.expires_after(s.interval);
          timer.async_wait([&](error_code e) { ec = e; });
          if (!done("pause", ec)) return;
        }
        break;
      case Step::Kind::kHold:
        timer.expires_after(s.interval);
        timer.async_wait([&](error_code e) { ec = e; });
        if (!done("hold", ec)) return;
        break;
      case Step::Kind::kDrop:
        beast::get_lowest_layer(ws).close(ec);
        return;
      case Step::Kind::kReset:
        beast::get_lowest_layer(ws).set_option(asio::socket_base::linger(true, 0), ec);
        beast::get_lowest_layer(ws).close(ec);
        return;
      case Step::Kind::kCall:
        s.call();
        break;
      case Step::Kind::kCollect:
        while (true) {
          ClientFrame frame;
          if (!read_frame(frame, ec)) {
            if (!ended(ec)) fail("collect: " + ec.message());
            break;
          }
          record.frames.push_back(std::move(frame));
        }
        break;
    }
  }
}

}  // namespace support
