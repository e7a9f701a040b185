#pragma once
// Loopback TLS WebSocket peers for tests. The server accepts connections on 127.0.0.1, does TLS
// and the opening handshake (Beast's websocket::stream, an independent implementation, or an
// answer of the test's own bytes), then runs a script of steps and records what the client sent.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pki.hpp"
#include "support/client_frames.hpp"
#include "support/hang.hpp"
#include "support/server_frames.hpp"

namespace support {

/// A fresh CA and server certificate in a temporary directory, removed at the end.
class TestPki {
 public:
  /// Generates them for `names` (DNS names or IP literals), the server's key an RSA key of
  /// `server_rsa_bits` bits when that is not 0, signed as `chain` says. Check error() before
  /// use.
  explicit TestPki(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"},
                   unsigned server_rsa_bits = 0, pki::Chain chain = pki::Chain::kDirect);
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  /// The PEM files.
  const pki::Paths& paths() const { return paths_; }
  /// Why generating failed; empty on success.
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path dir_;
  pki::Paths paths_;
  std::string error_;
};

/// The name c_rehash gives the certificate of the PEM file `ca` in a hashed directory
/// (<subject hash>.0), or "" when it cannot be read.
std::string HashedName(const std::filesystem::path& ca);

/// A valid 101 answer for the client's `key`.
std::string SwitchingAnswer(std::string_view key);

/// One step of a script.
struct Step {
  enum class Kind {
    kRead,        ///< Reads one message from the client (Beast when it did the handshake).
    kText,        ///< Sends `data` as a text message (Beast, or one raw frame).
    kBinary,      ///< Sends `data` as a binary message.
    kFragmented,  ///< Sends `parts` as one text message in many frames, a ping between each.
    kRaw,         ///< Writes `data` as it is.
    kPings,       ///< Sends `count` pings, `interval` apart; stops at the first failed write.
    kHold,     ///< Reads nothing and sends nothing for `interval` (or until stopped), however long.
    kDrop,     ///< Closes the TCP connection without a close frame.
    kReset,    ///< Aborts the TCP connection (RST).
    kCollect,  ///< Records every frame the client sends until it closes the connection.
    kCall,     ///< Calls `call` on the server thread (to wait for the test, say); it must return.
    kKeyUpdate,    ///< Asks the client for new TLS 1.3 keys; the request goes with the next write.
    kRenegotiate,  ///< Asks for a new TLS 1.2 handshake; the request goes with the next write.
    kAwaitClient,  ///< Waits until the client's next bytes have arrived, and leaves them unread.
  };
  Kind kind = Kind::kRead;
  std::string data{};
  std::vector<std::string> parts{};
  std::chrono::steady_clock::duration interval{};
  int count = 0;
  std::function<void()> call{};
};

/// Builders for the steps.
namespace step {
Step Read();                                         ///< See Step::kRead.
Step Text(std::string payload);                      ///< See Step::kText.
Step Binary(std::string payload);                    ///< See Step::kBinary.
Step Fragmented(std::vector<std::string> parts);     ///< See Step::kFragmented.
Step Raw(std::string bytes);                         ///< See Step::kRaw.
Step Send(const Frame& frame);                       ///< A raw frame.
Step Close(std::uint16_t code, std::string reason);  ///< A raw close frame with a status.
Step CloseEmpty();                                   ///< A raw close frame with no payload.
Step Pings(int count, std::chrono::steady_clock::duration interval);  ///< See Step::kPings.
Step Hold(std::chrono::steady_clock::duration time);                  ///< See Step::kHold.
Step Drop();                                                          ///< See Step::kDrop.
Step Reset();                                                         ///< See Step::kReset.
Step Collect();                                                       ///< See Step::kCollect.
Step Call(std::function<void()> f);                                   ///< See Step::kCall.
Step KeyUpdate();                                                     ///< See Step::kKeyUpdate.
Step Renegotiate();                                                   ///< See Step::kRenegotiate.
Step AwaitClient();                                                   ///< See Step::kAwaitClient.
}  // namespace step

/// What happened on one connection.
struct Record {
  std::string request_head{};           ///< The opening handshake request, byte for byte.
  std::vector<std::string> messages{};  ///< Payloads of the messages the kRead steps got.
  std::vector<bool> binary{};           ///< For each message: true when it was binary.
  std::vector<ClientFrame> frames{};    ///< Frames recorded by kCollect.
  std::string error{};                  ///< The first failure; empty when the script ran whole.
  int certificates_sent = 0;            ///< TLS Certificate messages the server sent.
};

/// How the server behaves.
struct ServerOptions {
  std::string address = "127.0.0.1";  ///< Where to listen.
  std::uint16_t port = 0;             ///< 0: an ephemeral port.
  int connections = 1;                ///< Connections to serve, one after the other.
  /// When set, the handshake is answered with these bytes, made from the client's key, in one
  /// write, and the script runs on raw frames.
  std::function<std::string(std::string_view key)> answer{};
  /// How long a step may take beyond its own waiting (a Hold's time, a Pings' pauses), and how
  /// long the server waits for each connection. Crossed only when a peer hangs; then the step's
  /// name and "timed out" end the record's error.
  std::chrono::steady_clock::duration step_timeout = kHang;
  bool tls12_only = false;  ///< Speaks TLS 1.2 at most.
  /// A renegotiation is a full handshake, never a resumption: the certificate chain is sent
  /// again, and the client verifies it again.
  bool full_renegotiation = false;
  /// A receive buffer of a few kilobytes and small segments on every connection: the client
  /// can have only some 100 KB under way before its writes block, however fast it is.
  bool small_window = false;
};

/// A scripted TLS WebSocket server on its own thread, listening once constructed.
class WsServer {
 public:
  /// Listens and starts serving with the certificate and key of `pki`. Check error().
  WsServer(const pki::Paths& pki, std::vector<Step> script, ServerOptions options = {});
  /// Stops whatever is under way and joins.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// "wss://<host>:<port>".
  std::string Endpoint(std::string_view host = "localhost") const;
  /// Why it could not listen; empty when it does.
  const std::string& error() const { return error_; }
  /// Waits until every connection's script has ended and gives their records.
  std::vector<Record> Wait();

 private:
  class Session;
  void Serve();

  pki::Paths pki_;
  std::vector<Step> script_;
  ServerOptions options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::function<void()> stop_current_;  // server thread only
  bool stopping_ = false;               // server thread only
  std::uint16_t port_ = 0;
  std::string error_;
  std::vector<Record> records_;
  std::thread thread_;
};

}  // namespace support
