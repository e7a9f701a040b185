/*
 * Plays a scripted WebSocket server over TLS on a thread of its own. The constructor listens
 * before that thread starts; the thread then accepts connections one after another and runs the
 * same steps on each. Asynchronous operations are started and then run to their end in place, so a
 * session reads as straight-line code while a time-out or the destructor can still close the
 * socket beneath it. What happened goes into one record per connection, handed over after the
 * thread has been joined.
 */
#include "support/ws_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <array>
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
#include <cstdio>

#include "route/deadline.hpp"
#include "ws/frame.hpp"
#include "ws/handshake.hpp"

namespace support {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// mkdtemp replaces the X's in the string itself, so the template must be writable. dir_ is set
// before the certificates are generated, so the destructor removes the directory even when
// generation fails halfway.
TestPki::TestPki(const std::vector<std::string>& names, unsigned server_rsa_bits,
                 pki::Chain chain) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovu-pki-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  auto paths = pki::Generate(dir_, names, server_rsa_bits, chain);
  if (!paths) {
    error_ = paths.error().text;
    return;
  }
  paths_ = *paths;
}

// An empty dir_ means that no directory was made. The error_code overload reports a failed removal
// there instead of throwing out of a destructor.
TestPki::~TestPki() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

// Gives the name under which OpenSSL looks for a CA in a certificate directory: the hash of the
// subject in eight hex digits and a counter, as in 0a1b2c3d.0. Empty when the file cannot be
// opened or holds no PEM certificate.
std::string HashedName(const std::filesystem::path& ca) {
  FILE* f = std::fopen(ca.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// The accept value is computed from the client's key, so the answer fits only the request that
// carried it. The blank line ends the head, and frames may follow directly.
std::string SwitchingAnswer(std::string_view key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         wsproto::AcceptValue(key) + "\r\n\r\n";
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
// Goes out as raw bytes on the TLS stream, past Beast, whose own state does not learn of a frame
// sent this way. Close and CloseEmpty use the same path.
Step Send(const Frame& frame) { return Raw(Encode(frame)); }
Step Close(std::uint16_t code, std::string reason) {
  return Send({.opcode = 0x8, .payload = wsproto::CloseBody(code, reason)});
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
Step KeyUpdate() { return {.kind = Step::Kind::kKeyUpdate}; }
Step Renegotiate() { return {.kind = Step::Kind::kRenegotiate}; }
Step AwaitClient() { return {.kind = Step::Kind::kAwaitClient}; }
}  // namespace step

// Each stage is skipped once ec is set, so the first failure is the one reported, and then no
// thread starts. Since listening begins here, a client can connect as soon as the constructor
// returns.
WsServer::WsServer(const pki::Paths& pki, std::vector<Step> script, ServerOptions options)
    : pki_(pki), script_(std::move(script)), options_(std::move(options)), acceptor_(io_) {
  error_code ec;
  const tcp::endpoint at(asio::ip::make_address(options_.address, ec), options_.port);
  if (!ec) acceptor_.open(at.protocol(), ec);
  // Takes effect only when set before the bind; it lets a fixed port be bound again while old
  // connections linger in TIME_WAIT.
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && options_.small_window) {
    // Set on the listening socket, so that each connection starts with them: the buffer sizes
    // the window, and the segment size the client's send buffer, which the kernel would
    // otherwise grow to megabytes on loopback.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    using MaxSegment = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXSEG>;
    if (!ec) acceptor_.set_option(MaxSegment(536), ec);
  }
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_ = "listen: " + ec.message();
    return;
  }
  // Asked for after the bind, because with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

// The thread is not joinable when the start failed or Wait has already joined it. Posting keeps
// the stop flag, the hook and the acceptor on the server thread, so they need no lock. A Call step
// runs no handlers, so the join below waits until its function returns.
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

// The join comes first because the server thread fills records_ without a lock. It returns after
// the last connection or a failed accept, and a second call gives the same records.
std::vector<Record> WsServer::Wait() {
  if (thread_.joinable()) thread_.join();
  return records_;
}

// One connection: TLS, the opening handshake, then the script, each step a named operation
// that runs the server's io_context until it is done, the step time-out passes or the server
// stops. Every failure lands in the record, the first one only, and ends the session.
class WsServer::Session {
 public:
  Session(WsServer& server, tcp::socket socket, ssl::context& ctx, Record& record)
      : server_(server),
        record_(record),
        ws_(std::move(socket), ctx),
        tls_(ws_.next_layer()),
        timer_(server.io_) {
    // Lets the server's destructor end a waiting step. The lambda holds this, so the session's
    // destructor must clear it.
    server_.stop_current_ = [this] { CloseSocket(); };
    SSL_set_msg_callback(tls_.native_handle(), &Session::OnMessage);
    SSL_set_msg_callback_arg(tls_.native_handle(), &record_);
  }
  ~Session() { server_.stop_current_ = nullptr; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    if (!Accept()) return;
    for (const Step& s : server_.script_) {
      if (!RunStep(s)) return;
    }
  }

 private:
  // Makes a pending pause or socket operation complete with an error, so its handler still runs.
  // Time-outs and the server's stop both end a step this way.
  void CloseSocket() {
    timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // OpenSSL calls this for protocol messages in both directions; only outgoing handshake messages
  // whose first byte, the type, is Certificate are counted. A resumed handshake sends none, so the
  // count tells full handshakes from resumed ones.
  static void OnMessage(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                        void* arg) {
    if (write_p != 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CERTIFICATE) {
      ++static_cast<Record*>(arg)->certificates_sent;
    }
  }

  // Returns false whatever happens, so a step can note the reason and end the script in one return
  // statement.
  bool Fail(std::string text) {
    if (record_.error.empty()) record_.error = std::move(text);
    return false;
  }

  // Runs the operation started just before, which stores its result in `result`; `waits` is
  // the time the step spends waiting on purpose, on top of its budget.
  bool Done(std::string_view what, const error_code& result, Clock::duration waits = {}) {
    // `result` is a reference because the handler fills it only during RunPending. The time-out
    // and the stop are asked about first: both close the socket, which leaves an error in `result`
    // too, and that would hide the real cause.
    const std::string w(what);
    if (!RunPending(waits)) return Fail(w + ": timed out");
    if (server_.stopping_) return Fail(w + ": stopped");
    if (result) return Fail(w + ": " + result.message());
    return true;
  }

  // The deliberate wait is added to the budget: a 5 s hold with a 2 s step time-out counts as hung
  // only after 7 s.
  bool RunPending(Clock::duration waits = {}) {
    return route::RunUntil(server_.io_, Clock::now() + waits + server_.options_.step_timeout,
                           [this] { CloseSocket(); });
  }

  // async_write keeps a view of the bytes, not a copy, so `bytes` has to live here until Done
  // returns.
  bool Write(std::string_view what, std::string bytes) {
    asio::async_write(tls_, asio::buffer(bytes), [this](error_code e, std::size_t) { ec_ = e; });
    return Done(what, ec_);
  }

  bool Wait(std::string_view what, std::chrono::steady_clock::duration time) {
    timer_.expires_after(time);
    timer_.async_wait([this](error_code e) { ec_ = e; });
    return Done(what, ec_, time);
  }

  // TLS, the client's request, and the answer: Beast's, or the test's own bytes.
  bool Accept() {
    tls_.async_handshake(ssl::stream_base::server, [this](error_code e) { ec_ = e; });
    if (!Done("tls handshake", ec_)) return false;
    // The read may bring more than the request. head_size counts up to and including the blank
    // line; what lies beyond stays in in_, where ReadFrame looks first.
    std::size_t head_size = 0;
    asio::async_read_until(tls_, asio::dynamic_buffer(in_), "\r\n\r\n",
                           [&](error_code e, std::size_t n) {
                             ec_ = e;
                             head_size = n;
                           });
    if (!Done("read the handshake request", ec_)) return false;
    record_.request_head = in_.substr(0, head_size);
    in_.erase(0, head_size);
    http::request_parser<http::empty_body> parser;
    parser.put(asio::buffer(record_.request_head), ec_);
    if (ec_ || !parser.is_header_done()) return Fail("bad handshake request");
    // With an answer function the test's bytes are the whole reply and Beast takes no part, so
    // later steps read and build frames by hand. Otherwise Beast judges the parsed request and
    // replies.
    if (raw()) {
      return Write("answer", server_.options_.answer(parser.get()[http::field::sec_websocket_key]));
    }
    ws_.async_accept(parser.get(), [this](error_code e) { ec_ = e; });
    return Done("websocket accept", ec_);
  }

  // One raw frame from the client; `in_` keeps what has arrived beyond it.
  bool ReadFrame(ClientFrame& frame, error_code& result) {
    // Buffered bytes are tried before reading, since one read may bring several frames or part of
    // one. The step time-out applies to each read, so a slow frame may take longer in total.
    while (true) {
      if (auto taken = TakeFrame(in_)) {
        frame = std::move(taken->first);
        in_.erase(0, taken->second);
        return true;
      }
      std::array<char, 16 * 1024> chunk;
      std::size_t got = 0;
      result = asio::error::would_block;
      tls_.async_read_some(asio::buffer(chunk), [&](error_code e, std::size_t k) {
        result = e;
        got = k;
      });
      // Closing the socket on a time-out may have left an abort error in `result`; this puts the
      // cause in its place.
      if (!RunPending()) result = asio::error::timed_out;
      if (result) return false;
      in_.append(chunk.data(), got);
    }
  }

  // Adds one entry to messages and one to binary, so equal indexes belong together. In raw mode a
  // single frame counts as a message, control frames included, and nothing is answered; Beast
  // joins fragments and answers pings while it reads.
  bool ReadMessage() {
    if (raw()) {
      ClientFrame frame;
      if (!ReadFrame(frame, ec_)) return Fail("read a message: " + ec_.message());
      record_.messages.push_back(frame.payload);
      record_.binary.push_back(frame.opcode == 0x2);
      return true;
    }
    beast::flat_buffer buffer;
    ws_.async_read(buffer, [this](error_code e, std::size_t) { ec_ = e; });
    if (!Done("read a message", ec_)) return false;
    record_.messages.push_back(beast::buffers_to_string(buffer.data()));
    record_.binary.push_back(ws_.got_binary());
    return true;
  }

  // In raw mode Beast has done no handshake and its stream is not open, so the frame is built by
  // hand.
  bool SendMessage(bool text, const std::string& data) {
    if (raw())
      return Write("send", Encode({.opcode = std::uint8_t(text ? 1 : 2), .payload = data}));
    ws_.text(text);
    ws_.async_write(asio::buffer(data), [this](error_code e, std::size_t) { ec_ = e; });
    return Done("send", ec_);
  }

  // Three parts become a text frame without FIN, a ping, a continuation without FIN, a ping and a
  // continuation with FIN, all in one write. The protocol allows control frames between fragments.
  // A single part gives an ordinary text frame.
  bool SendFragments(const std::vector<std::string>& parts) {
    std::string bytes;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) bytes += Encode({.opcode = 0x9, .payload = "between"});
      bytes += Encode({.fin = i + 1 == parts.size(),
                       .opcode = std::uint8_t(i == 0 ? 0x1 : 0x0),
                       .payload = parts[i]});
    }
    return Write("send fragments", std::move(bytes));
  }

  // The pause follows the last ping too: 3 pings at 100 ms take about 300 ms. The pongs are not
  // read here; they are left for a later step.
  bool SendPings(int count, std::chrono::steady_clock::duration interval) {
    for (int i = 0; i < count; ++i) {
      if (!Write("ping", Encode({.opcode = 0x9, .payload = "hb"}))) return false;
      if (!Wait("pause", interval)) return false;
    }
    return true;
  }

  // Until the client closes the connection; any other end is a failure.
  void Collect() {
    while (true) {
      ClientFrame frame;
      if (!ReadFrame(frame, ec_)) {
        // A client may end in several ways: eof after an orderly TLS close, stream_truncated when
        // TCP ends without one, reset or broken pipe when the connection is torn down. A time-out
        // is not among them and is recorded.
        const bool ended = ec_ == asio::error::eof || ec_ == ssl::error::stream_truncated ||
                           ec_ == asio::error::connection_reset || ec_ == asio::error::broken_pipe;
        if (!ended) Fail("collect: " + ec_.message());
        return;
      }
      record_.frames.push_back(std::move(frame));
    }
  }

  // False when the script ends here.
  bool RunStep(const Step& s) {
    switch (s.kind) {
      case Step::Kind::kRead:
        return ReadMessage();
      case Step::Kind::kText:
      case Step::Kind::kBinary:
        return SendMessage(s.kind == Step::Kind::kText, s.data);
      case Step::Kind::kFragmented:
        return SendFragments(s.parts);
      case Step::Kind::kRaw:
        return Write("send raw bytes", s.data);
      case Step::Kind::kPings:
        return SendPings(s.count, s.interval);
      case Step::Kind::kHold:
        return Wait("hold", s.interval);
      case Step::Kind::kDrop:
        // Closes TCP without a TLS close_notify, so the client gets no orderly end of the TLS
        // stream.
        beast::get_lowest_layer(ws_).close(ec_);
        return false;
      case Step::Kind::kReset:
        // Linger with a time of zero makes the close discard unsent data and send a reset instead
        // of a normal end.
        beast::get_lowest_layer(ws_).set_option(asio::socket_base::linger(true, 0), ec_);
        beast::get_lowest_layer(ws_).close(ec_);
        return false;
      case Step::Kind::kCall:
        s.call();
        return true;
      case Step::Kind::kCollect:
        Collect();
        return true;
      case Step::Kind::kKeyUpdate:
        // Exists in TLS 1.3 only. The call just schedules the update, which travels with the next
        // write, and asks the client to renew its keys as well.
        if (SSL_key_update(tls_.native_handle(), SSL_KEY_UPDATE_REQUESTED) != 1) {
          return Fail("key update: not possible on this connection");
        }
        return true;
      case Step::Kind::kRenegotiate:
        // Possible up to TLS 1.2, not in 1.3. This too is only scheduled; the handshake proceeds
        // with later reads and writes.
        if (SSL_renegotiate(tls_.native_handle()) != 1) {
          return Fail("renegotiate: not possible on this connection");
        }
        return true;
      case Step::Kind::kAwaitClient:
        // Waits for the socket to become readable and takes nothing from it, so the client closing
        // counts as well. Bytes already held in in_ or by the TLS layer do not.
        beast::get_lowest_layer(ws_).async_wait(tcp::socket::wait_read,
                                                [this](error_code e) { ec_ = e; });
        return Done("await the client", ec_);
    }
    return false;
  }

  bool raw() const { return static_cast<bool>(server_.options_.answer); }

  WsServer& server_;
  Record& record_;
  websocket::stream<ssl::stream<tcp::socket>> ws_;
  // Refers into ws_, so it must stay declared after it: members are built in this order.
  ssl::stream<tcp::socket>& tls_;
  asio::steady_timer timer_;
  error_code ec_;
  std::string in_;  // raw bytes from the client not yet taken
};

void WsServer::Serve() {
  ssl::context ctx(ssl::context::tls_server);
  // Whatever key a test gives it, the server uses: the client's policy is what tests judge.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  std::string certificate_error;
  error_code ec;
  ctx.use_certificate_chain_file(pki_.cert.string(), ec);
  if (!ec) ctx.use_private_key_file(pki_.key.string(), ssl::context::pem, ec);
  // A certificate that cannot be loaded does not stop the loop: connections are still accepted,
  // then dropped with this text in their record.
  if (ec) certificate_error = "certificate: " + ec.message();
  if (options_.tls12_only) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // Makes a renegotiation a full handshake, which sends the certificate again and so raises the
  // count kept by OnMessage.
  if (options_.full_renegotiation) {
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  }
  for (int i = 0; i < options_.connections && !stopping_; ++i) {
    Record record;
    tcp::socket socket(io_);
    ec = asio::error::would_block;
    acceptor_.async_accept(socket, [&](error_code e) { ec = e; });
    const bool in_time = route::RunUntil(io_, Clock::now() + options_.step_timeout, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    // in_time is looked at first, because closing the acceptor on a time-out leaves an error in ec
    // as well. A stop from the destructor closes it too and ends here as an accept error.
    if (!in_time || ec) {
      record.error = in_time ? "accept: " + ec.message() : "accept: timed out";
      records_.push_back(std::move(record));
      break;
    }
    if (!certificate_error.empty()) {
      record.error = certificate_error;
    } else {
      // Small answers leave at once: Nagle's algorithm could hold one back, and a Reset step
      // would then throw it away with the connection.
      socket.set_option(tcp::no_delay(true), ec);
      // The session is a temporary, so its reference to the record and its stop hook are gone
      // before the record is moved below.
      Session(*this, std::move(socket), ctx, record).Run();
    }
    records_.push_back(std::move(record));
  }
}

}  // namespace support
