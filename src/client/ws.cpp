#include "client/ws.hpp"

#include <new>
#include <utility>

#include "utils/parse.hpp"

namespace client {

namespace {

// Closes the queue when Run is left, whichever way: no path can forget it or do it twice.
class CloseOnExit {
 public:
  explicit CloseOnExit(ResponseSender& out) : out_(out) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { out_.Close(); }

 private:
  ResponseSender& out_;
};

// Frees the room of a string that once held a large message; a small one keeps it for reuse.
void Trim(std::string& s) {
  constexpr std::size_t kKeep = 64 * 1024;
  if (s.capacity() > kKeep) std::string().swap(s);
}

// The one Client: a WebSocket connection and the exchange over it. Made on the main thread,
// then used only by the thread that calls Run.
class ws final : public Client {
 public:
  ws(std::unique_ptr<wsproto::WebSocket> conn, const Limits& limits)
      : conn_(std::move(conn)), limits_(limits) {}

  tovu::Result<void> Run(ResponseSender out, protocol::Request& req) override {
    CloseOnExit close_queue(out);
    // The service's close frame ends the stream; it gets no close frame in answer.
    conn_->SetCloseHandler([](std::uint16_t, std::string_view) {});
    conn_->SetWriteDeadline(net::Clock::now() + limits_.write);
    {
      const tovu::Secret body = protocol::MarshalRequest(req);
      // The token has done its job once written: no copy of it stays in memory, whatever the
      // outcome (the body is wiped as it goes out of scope).
      auto sent = conn_->WriteMessage(wsproto::Opcode::kBinary, body);
      req.Token.Wipe();
      if (!sent) return sent;
    }
    // One message buffer and, in turn, the two reports that cross the queue are reused from
    // report to report, so a steady stream allocates nothing.
    wsproto::Message message;
    std::unique_ptr<protocol::Response> report;
    auto read_deadline = net::Clock::now() + limits_.read;
    while (true) {
      conn_->SetReadDeadline(read_deadline);
      if (!conn_->ReadMessage(message)) break;  // a close frame, a time-out, a broken stream
      if (!report) report = std::make_unique<protocol::Response>();
      // A message that memory just held may leave no room for the report made from it: the
      // stream ends there, as after a failed read.
      tovu::Result<void> parsed;
      try {
        parsed = utils::ParseInto(message.payload, *report);
      } catch (const std::bad_alloc&) {
        break;
      }
      // A large message's room is not held through the wait at the put.
      Trim(message.payload);
      if (!parsed) {
        read_deadline = net::Clock::now() + limits_.read;
        continue;
      }
      // The next read's time starts after the put, so a slow consumer is not counted against
      // it.
      out.Put(std::move(report));
      read_deadline = net::Clock::now() + limits_.read;
      report = out.Reuse();
      if (report) {
        Trim(report->Message);
        Trim(report->Server);
      }
    }
    return {};
  }

 private:
  std::unique_ptr<wsproto::WebSocket> conn_;
  Limits limits_;
};

}  // namespace

tovu::Result<std::unique_ptr<Client>> NewWebsocket(std::string_view endpoint) {
  return NewWebsocket(endpoint, Settings{});
}

tovu::Result<std::unique_ptr<Client>> NewWebsocket(std::string_view endpoint,
                                                   const Settings& settings) {
  auto conn = Connect(endpoint, settings);
  if (!conn) return std::unexpected(conn.error());
  return std::make_unique<ws>(std::move(*conn), settings.limits);
}

}  // namespace client
