/*
 * Drives wsproto::WebSocket over fake streams, so a test decides how incoming bytes are cut and
 * sees what was sent. Incoming frames are queued on a Wire, ReadMessage is called, and the result
 * is checked together with the bytes written in return, such as pongs or a close frame. Once a
 * close, a violation or a lack of memory has failed the connection, later calls must fail too. The
 * handshake tests make up the server's answer from the request just written. The last test runs in
 * a child process, since it lowers that process's memory limit.
 */
#include "ws/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fstream>
#include <set>

#include "support/client_frames.hpp"
#include "support/fake_stream.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"
#include "ws/handshake.hpp"

namespace {
namespace websocket_test {

using support::Encode;
using support::Frame;
using support::SplitFrames;
using support::Wire;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A WebSocket past its handshake, with a scripted other end.
struct Peer {
  // Shared with the fake stream, which the WebSocket owns, so the test can still look at the
  // traffic and set errors after handing the stream over.
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::unique_ptr<wsproto::WebSocket> ws;

  // The chunks are queued in order as what the stream will deliver. read_ahead stands for bytes
  // already taken off the stream before the WebSocket existed, and must be consumed first.
  explicit Peer(std::vector<std::string> chunks = {}, std::string read_ahead = {}) {
    for (auto& c : chunks) wire->incoming.push_back(std::move(c));
    ws = std::make_unique<wsproto::WebSocket>(std::make_unique<support::FakeStream>(wire),
                                              std::move(read_ahead));
  }
};

// One complete text frame as a server sends it, unmasked.
std::string Text(std::string payload) {
  return Encode({.opcode = 0x1, .payload = std::move(payload)});
}

TEST(WebSocketWrite, OneMaskedFinalFrameWithTheShortestLength) {
  for (std::size_t size :
       std::initializer_list<std::size_t>{0, 1, 125, 126, 65535, 65536, 200000}) {
    // A new peer for each size, so that written holds this one frame and nothing earlier.
    Peer peer;
    const std::string payload(size, 'x');
    ASSERT_TRUE(peer.ws->WriteMessage(wsproto::Opcode::kBinary, payload));
    const auto& bytes = peer.wire->written;
    // As in the codec's test, this leaves out the 4-byte masking key, which is added below: a
    // payload of 126 makes 4 + 4 + 126 = 134 bytes.
    const std::size_t header = size < 126 ? 2 : size <= 65535 ? 4 : 10;
    ASSERT_EQ(bytes.size(), header + 4 + size) << size;
    const auto frames = SplitFrames(bytes);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(frames[0].rsv, 0);
    EXPECT_EQ(frames[0].opcode, 0x2);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].payload, payload);
  }
}

// The same payload is sent each time, so only the key can make the frames differ. With random
// 32-bit keys a chance repeat among four is negligible.
TEST(WebSocketWrite, FreshMaskingKeyPerFrame) {
  Peer peer;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.ws->WriteMessage(wsproto::Opcode::kText, "same"));
  const auto frames = SplitFrames(peer.wire->written);
  ASSERT_EQ(frames.size(), 4u);
  std::set<std::string> keys;
  for (const auto& f : frames) keys.insert(f.key);
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(frames[0].opcode, 0x1);
}

TEST(WebSocketWrite, StreamErrorPassesUp) {
  Peer peer;
  peer.wire->write_error = "write: Broken pipe";
  auto r = peer.ws->WriteMessage(wsproto::Opcode::kBinary, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write: Broken pipe");
}

// Text that is not UTF-8 is passed on unchanged rather than refused. The three frames arrive in
// one chunk, so each read has to keep what lies behind its own frame for the next.
TEST(WebSocketRead, MessagesOfBothTypesWithAnyBytes) {
  const std::string not_utf8 = "\xff\xfe{\"a\":1}";
  Peer peer({Text(not_utf8) + Encode({.opcode = 0x2, .payload = "bin"}) + Text("")});
  auto a = peer.ws->ReadMessage();
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->type, wsproto::Opcode::kText);
  EXPECT_EQ(a->payload, not_utf8);
  auto b = peer.ws->ReadMessage();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, wsproto::Opcode::kBinary);
  EXPECT_EQ(b->payload, "bin");
  auto c = peer.ws->ReadMessage();
  ASSERT_TRUE(c);
  // An empty message is a message like the others and must not be taken for the end.
  EXPECT_EQ(c->payload, "");
  auto end = peer.ws->ReadMessage();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "read: end of stream");
  // Neither reading messages nor reaching the end of the stream makes the client send anything.
  EXPECT_TRUE(peer.wire->written.empty());
}

TEST(WebSocketRead, FragmentsJoinedAroundControlFrames) {
  // A binary message in four fragments, one of them empty, with two pings and a pong between them.
  // The control frames must be dealt with on the way without touching the payload collected so
  // far.
  std::string bytes = Encode({.fin = false, .opcode = 0x2, .payload = "ab"}) +
                      Encode({.opcode = 0x9, .payload = "ping-1"}) +
                      Encode({.fin = false, .opcode = 0x0, .payload = ""}) +
                      Encode({.opcode = 0xA, .payload = "unasked pong"}) +
                      Encode({.fin = false, .opcode = 0x0, .payload = std::string(70000, 'c')}) +
                      Encode({.opcode = 0x9, .payload = ""}) +
                      Encode({.opcode = 0x0, .payload = "d"});
  // Delivered a few bytes at a time, so every header and payload is cut somewhere.
  std::vector<std::string> chunks;
  // Pieces of three bytes are shorter than the 10-byte header of the 70000-byte fragment, so that
  // header takes several reads.
  for (std::size_t i = 0; i < bytes.size(); i += 3) chunks.push_back(bytes.substr(i, 3));
  Peer peer(chunks);
  auto m = peer.ws->ReadMessage();
  ASSERT_TRUE(m) << m.error().text;
  // The type comes from the first fragment, as continuation frames carry none.
  EXPECT_EQ(m->type, wsproto::Opcode::kBinary);
  EXPECT_EQ(m->payload, "ab" + std::string(70000, 'c') + "d");
  const auto sent = SplitFrames(peer.wire->written);
  ASSERT_EQ(sent.size(), 2u);  // two pongs, nothing for the pong
  // Pongs go out in the order of the pings and repeat their payloads, the empty one included.
  EXPECT_EQ(sent[0].opcode, 0xA);
  EXPECT_EQ(sent[0].payload, "ping-1");
  EXPECT_TRUE(sent[0].masked);
  EXPECT_EQ(sent[1].opcode, 0xA);
  EXPECT_EQ(sent[1].payload, "");
}

TEST(WebSocketRead, ALargeMessageGetsExactlyItsSizeAndTheNextOneReusesTheRoom) {
  // A megabyte and a little, in reads of 64 KiB, with a small message behind it in the last one:
  // the large one arrives whole and exactly its size, and the next message is read into the same
  // room, without any of the large one's bytes.
  std::string big(1'000'003, '\0');
  // The pattern repeats only after 256 bytes, so a payload shifted by fewer than that does not
  // match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  const std::string bytes = Encode({.opcode = 0x2, .payload = big}) + Text("next");
  std::vector<std::string> chunks;
  // The big frame has a 10-byte header and the small one takes 6 bytes, 1,000,019 in all: 15 full
  // chunks and a last one of 16,979 bytes that holds the small frame whole.
  for (std::size_t i = 0; i < bytes.size(); i += 65536) chunks.push_back(bytes.substr(i, 65536));
  Peer peer(chunks);
  // One Message is passed to both reads, because the room to be reused is the caller's own string.
  wsproto::Message m;
  ASSERT_TRUE(peer.ws->ReadMessage(m));
  // A plain comparison keeps a failure from printing two megabyte strings.
  EXPECT_TRUE(m.payload == big);
  const char* const room = m.payload.data();
  ASSERT_TRUE(peer.ws->ReadMessage(m));
  EXPECT_EQ(m.type, wsproto::Opcode::kText);
  EXPECT_EQ(m.payload, "next");
  // The cast makes a failure print the addresses instead of the characters they point to.
  EXPECT_EQ(static_cast<const void*>(m.payload.data()), room);
}

TEST(WebSocketRead, ReadAheadComesFirst) {
  const std::string both = Text("first") + Text("second");
  // The first frame takes 7 bytes, so the 9 read ahead hold it whole plus the header of the
  // second. That payload then comes from the stream, and the two sources have to be joined inside
  // a frame.
  Peer peer({both.substr(9)}, both.substr(0, 9));
  auto a = peer.ws->ReadMessage();
  auto b = peer.ws->ReadMessage();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, "first");
  EXPECT_EQ(b->payload, "second");
}

TEST(WebSocketRead, FailedPongWriteLosesNoMessageThatArrived) {
  // A peer that reset the connection after its last message: the pong cannot go out, but what
  // arrived is still read, and the read fails only where the incoming bytes end.
  Peer peer({Encode({.opcode = 0x9, .payload = "p"}) + Text("after")});
  peer.wire->write_error = "write: Connection reset by peer";
  auto r = peer.ws->ReadMessage();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->payload, "after");
  // With the queue used up, this read meets the end of the stream.
  EXPECT_FALSE(peer.ws->ReadMessage());
}

TEST(WebSocketRead, DeclaredLengthDoesNotReserveMemory) {
  // 2^63 - 1 bytes announced, a few sent, then the stream ends: the read fails with the stream's
  // error instead of trying to allocate what was announced.
  Peer peer({Encode({.opcode = 0x2, .payload = "abc", .length = (1ull << 63) - 1})});
  auto r = peer.ws->ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "read: end of stream");
  // A stream that ends inside a frame is not a protocol violation, so no close frame is sent.
  EXPECT_TRUE(peer.wire->written.empty());
}

struct CloseCase {
  std::string payload;
  std::uint16_t code;
  std::string reason;
};

// The bytes behind the close frame arrive in the same chunk, so "after" is at hand and still must
// not be delivered. An empty payload reaches the handler as kNoStatus with an empty reason.
TEST(WebSocketClose, WellFormedCloseCallsTheHandlerAndSendsNothing) {
  const std::vector<CloseCase> cases = {
      {"", wsproto::kNoStatus, ""},
      {wsproto::CloseBody(1000, ""), 1000, ""},
      {wsproto::CloseBody(1001, "going away"), 1001, "going away"},
      {wsproto::CloseBody(1003, "\xc3\xa9t\xc3\xa9"), 1003, "\xc3\xa9t\xc3\xa9"},
      {wsproto::CloseBody(1007, ""), 1007, ""},
      {wsproto::CloseBody(1013, ""), 1013, ""},
      {wsproto::CloseBody(3000, ""), 3000, ""},
      {wsproto::CloseBody(4999, std::string(123, 'r')), 4999, std::string(123, 'r')},
  };
  for (const auto& c : cases) {
    Peer peer({Text("before") + Encode({.opcode = 0x8, .payload = c.payload}) + Text("after")});
    int calls = 0;
    std::uint16_t code = 0;
    std::string reason;
    // The reason comes as a view and is copied, so that the check below does not depend on how
    // long the viewed bytes last.
    peer.ws->SetCloseHandler([&](std::uint16_t k, std::string_view r) {
      ++calls;
      code = k;
      reason = r;
    });
    // The message in front of the close frame is delivered as usual.
    ASSERT_TRUE(peer.ws->ReadMessage());
    auto r = peer.ws->ReadMessage();
    ASSERT_FALSE(r) << c.code;
    EXPECT_THAT(r.error().text, StartsWith("websocket: closed by the peer"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(peer.wire->written.empty()) << c.code;
    // The connection stays failed, and "after" is never delivered.
    EXPECT_FALSE(peer.ws->ReadMessage());
    // Writing is refused as well, and the check below shows that nothing of the attempt reached
    // the stream.
    EXPECT_FALSE(peer.ws->WriteMessage(wsproto::Opcode::kBinary, "x"));
    EXPECT_TRUE(peer.wire->written.empty());
  }
}

struct ViolationCase {
  std::string name;
  std::string bytes;
};

TEST(WebSocketViolation, AnswersWith1002AndFails) {
  // The codec's tests table every fault; these are one of each kind the reader must act on: a
  // bad header, fragments out of order across frames (also with a control frame between), and a
  // bad close payload.
  const std::vector<ViolationCase> cases = {
      {"masked frame", Encode({.opcode = 0x1, .payload = "{}", .masked = true})},
      {"64-bit length top bit", Encode({.opcode = 0x2, .payload = "x", .length = 1ull << 63})},
      {"continuation without start", Encode({.opcode = 0x0, .payload = "x"})},
      {"text inside fragmented", Encode({.fin = false, .opcode = 0x2, .payload = "a"}) +
                                     Encode({.opcode = 0xA}) +
                                     Encode({.opcode = 0x1, .payload = "b"})},
      {"one-byte close", Encode({.opcode = 0x8, .payload = "\x03"})},
      {"close reason not UTF-8",
       Encode({.opcode = 0x8, .payload = wsproto::CloseBody(1000, "a\xff")})},
      {"close code 1005", Encode({.opcode = 0x8, .payload = wsproto::CloseBody(1005, "")})},
  };
  for (const auto& c : cases) {
    // A good message follows the violation; the later read shows that it is not delivered.
    Peer peer({c.bytes + Text("never")});
    bool handled = false;
    peer.ws->SetCloseHandler([&](std::uint16_t, std::string_view) { handled = true; });
    auto r = peer.ws->ReadMessage();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text, StartsWith("websocket: protocol error: ")) << c.name;
    // The close handler is for well-formed closes only, so a malformed close frame must not reach
    // it either.
    EXPECT_FALSE(handled) << c.name;
    const auto sent = SplitFrames(peer.wire->written);
    // The row with a pong inside the fragmented message still gives one frame, as a pong gets no
    // reply.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].opcode, 0x8) << c.name;
    EXPECT_TRUE(sent[0].masked && sent[0].fin) << c.name;
    // Two bytes of code and at least one of reason. The substr calls below rely on this.
    ASSERT_GE(sent[0].payload.size(), 3u) << c.name;
    EXPECT_EQ(sent[0].payload.substr(0, 2), wsproto::CloseBody(1002, "")) << c.name;
    EXPECT_LE(sent[0].payload.size(), 125u) << c.name;
    // The reason sent to the peer is also part of the error the caller gets, so both sides name
    // the same fault.
    EXPECT_THAT(r.error().text, HasSubstr(sent[0].payload.substr(2))) << c.name;
    EXPECT_FALSE(peer.ws->ReadMessage()) << c.name;
    // The second read fails without sending another close frame.
    EXPECT_EQ(peer.wire->writes, 1u) << c.name;
  }
}

// The handshake over a fake stream that answers what the client wrote.
struct HandshakeRun {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  // Holds a failure until the constructor body puts the real outcome in its place.
  tovu::Result<std::unique_ptr<wsproto::WebSocket>> result = tovu::Fail("not run");

  // Runs the whole handshake during construction. The callback gets the key from the client's
  // request and returns the answer in the chunks to be delivered.
  explicit HandshakeRun(std::function<std::vector<std::string>(std::string_view key)> answer) {
    // The request has to be written by the time this runs, since it is parsed from w.written. The
    // callback is captured by copy because the wire keeps the lambda after the constructor has
    // returned.
    wire->on_empty = [answer](Wire& w) {
      namespace http = boost::beast::http;
      http::request_parser<http::empty_body> parser;
      boost::system::error_code ec;
      parser.put(boost::asio::buffer(w.written), ec);
      // The key is random for each run, so a valid answer can only be computed here. The view
      // points into the parser, which lives until the lambda ends.
      for (auto& chunk : answer(parser.get()[http::field::sec_websocket_key])) {
        w.incoming.push_back(std::move(chunk));
      }
    };
    // The latest possible time point means that the handshake has no practical deadline.
    result = wsproto::WebSocket::Handshake(std::make_unique<support::FakeStream>(wire), "h:1",
                                           net::Clock::time_point::max());
  }
};

TEST(WebSocketHandshake, BytesBehindTheAnswerAreTheFirstMessage) {
  HandshakeRun run([](std::string_view key) {
    const std::string all = support::SwitchingAnswer(key) + Text("{\"code\":1}");
    std::vector<std::string> chunks;  // one byte at a time: the answer's end is found anywhere
    for (char c : all) chunks.emplace_back(1, c);
    return chunks;
  });
  ASSERT_TRUE(run.result) << run.result.error().text;
  // The host is sent as it was passed in, port included.
  EXPECT_THAT(run.wire->written, StartsWith("GET / HTTP/1.1\r\nHost: h:1\r\n"));
  auto m = (*run.result)->ReadMessage();
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->payload, "{\"code\":1}");
}

TEST(WebSocketHandshake, SameChunkAsTheAnswer) {
  HandshakeRun run([](std::string_view key) {
    // The answer and two frames come in one chunk, so whatever was read past the header has to be
    // handed to the new WebSocket, or the messages would be lost.
    return std::vector<std::string>{support::SwitchingAnswer(key) + Text("a") + Text("b")};
  });
  ASSERT_TRUE(run.result) << run.result.error().text;
  EXPECT_EQ((*run.result)->ReadMessage()->payload, "a");
  EXPECT_EQ((*run.result)->ReadMessage()->payload, "b");
}

// Which answers switch protocols is tabled with AcceptsUpgrade; here, a refusal it finds, and
// answers that are no HTTP header at all.
TEST(WebSocketHandshake, RefusalsAreBadHandshake) {
  // The first is a proper header with the wrong status, the second does not start like HTTP, and
  // the third has a line of 20,000 characters without a colon.
  const std::vector<std::string> answers = {
      "HTTP/1.1 302 Found\r\nLocation: wss://elsewhere.test/\r\n\r\n",
      "SSH-2.0-OpenSSH_9.2\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\n" + std::string(20000, 'X') + "\r\n\r\n",
  };
  for (const auto& answer : answers) {
    // The key is ignored, as none of these answers depends on it.
    HandshakeRun run([&](std::string_view) { return std::vector<std::string>{answer}; });
    ASSERT_FALSE(run.result) << answer;
    EXPECT_EQ(run.result.error().text, "websocket: bad handshake") << answer;
  }
}

TEST(WebSocketHandshake, StreamErrorsPassUp) {
  // The header breaks off and the stream ends. The caller then gets the stream's own error, not a
  // bad handshake.
  HandshakeRun eof([](std::string_view) { return std::vector<std::string>{"HTTP/1.1 101 Sw"}; });
  ASSERT_FALSE(eof.result);
  EXPECT_EQ(eof.result.error().text, "read: end of stream");

  auto wire = std::make_shared<Wire>();
  // The request itself cannot be written, so this wire needs no answer.
  wire->write_error = "write: Connection reset by peer";
  auto r = wsproto::WebSocket::Handshake(std::make_unique<support::FakeStream>(wire), "h",
                                         net::Clock::time_point::max());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "write: Connection reset by peer");
}

// A peer that declares a frame of 2^40 bytes and sends them without end.
class Endless final : public net::ByteStream {
 public:
  // The first call delivers the frame header, later calls fill whatever buffer they get, so the
  // end of the stream is never reported. The first buffer has to take all ten bytes.
  tovu::Result<std::size_t> ReadSome(std::span<char> buf, net::Clock::time_point) override {
    if (!header_sent_) {
      header_sent_ = true;
      // 0x82 is a final binary frame, and 0x7f says that a 64-bit length follows, high byte first:
      // the 1 stands five bytes from the end, which makes 2^40. The explicit 10 is needed because
      // the bytes include NULs.
      const std::string header("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10);
      const std::size_t n = std::min(buf.size(), header.size());
      std::copy_n(header.data(), n, buf.data());
      return n;
    }
    std::fill(buf.begin(), buf.end(), 'x');
    return buf.size();
  }
  // Accepts anything, so an attempt to send cannot be what makes the read fail.
  tovu::Result<void> WriteAll(std::string_view, net::Clock::time_point) override { return {}; }

 private:
  bool header_sent_ = false;
};

// The service can send a message larger than the memory the process may have: the read fails
// with a text, and so does the next, rather than the exception ending the process. Run in a
// child under an address-space limit.
TEST(WebSocketRead, AMessageLargerThanMemoryFailsTheRead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
#endif
  int out[2];
  // The pipe brings the two error texts back, as the child's memory is not shared with the test.
  ASSERT_EQ(::pipe(out), 0);
  // The limit must hold for the child alone; set here, it would also bind the tests that run
  // afterwards.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    const rlim_t now = support::AddressSpace(::getpid());
    // The limit is 256 MiB above what the child already occupies, since an absolute figure might
    // lie below its present size. The 2^40 bytes announced are far beyond it.
    const rlimit limit{.rlim_cur = now + (256 << 20), .rlim_max = RLIM_INFINITY};
    // Exit status 2 means that the limit could not be set up, 3 that an exception escaped, and 0
    // that both reads returned. _exit leaves out the exit handlers and buffered output inherited
    // from the parent.
    if (now == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    // An exception that escapes must end the child here, not in the test framework's hands.
    try {
      wsproto::WebSocket ws(std::make_unique<Endless>(), "");
      auto first = ws.ReadMessage();
      // A second read shows whether the failure stays.
      auto second = ws.ReadMessage();
      // Two texts with a line feed between them, which the parent splits again. A read that
      // succeeds by mistake is reported in the same way.
      const std::string told = (first ? std::string("read a message") : first.error().text) + "\n" +
                               (second ? std::string("read a message") : second.error().text);
      (void)!::write(out[1], told.data(), told.size());
    } catch (const std::exception& e) {
      const std::string told = std::string("thrown: ") + e.what();
      (void)!::write(out[1], told.data(), told.size());
      ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string told;
  char buf[256];
  // Reads until the pipe ends. That takes the parent's own writing end to be closed first, or this
  // loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    told.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Also reaps the child, so that no zombie stays behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Running out of memory without handling it would typically show up here as death by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << told;
  const auto lines = told.find('\n');
  // Without this check the substr calls below would work with npos.
  ASSERT_NE(lines, std::string::npos) << told;
  EXPECT_THAT(told.substr(0, lines),
              StartsWith("websocket: no memory for a message of more than "));
  // The stream is failed with that same text.
  EXPECT_EQ(told.substr(lines + 1), told.substr(0, lines));
}

}  // namespace websocket_test
}  // namespace
