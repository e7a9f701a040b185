/*
 * Checks the WebSocket frame codec on plain strings, with no connection behind it.
 * ParseFrameHeader gives a header, a request for more bytes or a violation, and each of the first
 * three tests covers one of these outcomes. The caller tells it whether a fragmented message is
 * open, since the same opcode can be right or wrong depending on that. EncodeFrame is checked by
 * splitting its output again, and ParseClose by bodies that are mostly built with CloseBody.
 */
#include "ws/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/client_frames.hpp"
#include "support/server_frames.hpp"

namespace {
namespace frame_test {

using support::Encode;
using wsproto::CloseBody;

// The expected values are fin, opcode, the size of the header and the payload length, in that
// order. The header grows with the length: up to 125 fits in the second byte (2 bytes in all), 126
// needs a 16-bit field (4), and 65536 a 64-bit field (10).
TEST(WsFrameHeader, ReadsWhatTheHeaderSays) {
  struct Case {
    std::string bytes;
    bool in_message;
    wsproto::FrameHeader want;
  };
  const std::vector<Case> cases = {
      {Encode({.opcode = 0x1, .payload = "abc"}), false, {true, wsproto::Opcode::kText, 2, 3}},
      {Encode({.fin = false, .opcode = 0x2}), false, {false, wsproto::Opcode::kBinary, 2, 0}},
      {Encode({.opcode = 0x0, .payload = "x"}), true, {true, wsproto::Opcode::kContinuation, 2, 1}},
      // A control frame may come between the fragments of a message.
      {Encode({.opcode = 0x9, .payload = std::string(125, 'p')}),
       true,
       {true, wsproto::Opcode::kPing, 2, 125}},
      {Encode({.opcode = 0xA}), false, {true, wsproto::Opcode::kPong, 2, 0}},
      {Encode({.opcode = 0x8}), false, {true, wsproto::Opcode::kClose, 2, 0}},
      {Encode({.opcode = 0x2, .payload = std::string(126, 'x')}),
       false,
       {true, wsproto::Opcode::kBinary, 4, 126}},
      {Encode({.opcode = 0x2, .payload = std::string(65536, 'x')}),
       false,
       {true, wsproto::Opcode::kBinary, 10, 65536}},
      // Only the header is read: the payload need not be there, whatever length it declares.
      {Encode({.opcode = 0x2, .length = (1ull << 63) - 1}),
       false,
       {true, wsproto::Opcode::kBinary, 10, (1ull << 63) - 1}},
  };
  for (const auto& c : cases) {
    const auto parsed = wsproto::ParseFrameHeader(c.bytes, c.in_message);
    // The parser returns a variant, and get_if gives null for another alternative, so the null
    // check must end the test before the fields are read.
    const auto* h = std::get_if<wsproto::FrameHeader>(&parsed);
    ASSERT_NE(h, nullptr) << c.want.payload;
    EXPECT_EQ(h->fin, c.want.fin);
    EXPECT_EQ(h->opcode, c.want.opcode);
    EXPECT_EQ(h->size, c.want.size);
    EXPECT_EQ(h->payload, c.want.payload);
  }
}

// The number asked for is the size of the whole header, not what is still missing: with 3 of 4
// bytes present the answer is still 4. Below two bytes the length form is unknown, so the answer
// is 2. The second byte then settles it: a payload of 300 needs 4, one of 70000 needs 10.
TEST(WsFrameHeader, ACutHeaderAsksForTheBytesItLacks) {
  const std::string len16 = Encode({.opcode = 0x2, .payload = std::string(300, 'x')});
  const std::string len64 = Encode({.opcode = 0x2, .payload = std::string(70000, 'x')});
  const struct {
    std::string bytes;
    std::size_t need;
  } cases[] = {{"", 2},
               {"\x81", 2},
               {len16.substr(0, 2), 4},
               {len16.substr(0, 3), 4},
               {len64.substr(0, 2), 10},
               {len64.substr(0, 9), 10}};
  for (const auto& c : cases) {
    const auto parsed = wsproto::ParseFrameHeader(c.bytes, false);
    const auto* more = std::get_if<wsproto::NeedMore>(&parsed);
    ASSERT_NE(more, nullptr) << c.bytes.size();
    EXPECT_EQ(more->bytes, c.need);
  }
}

// A violation is reported instead of a header, and in_message decides some of them: a continuation
// is wrong when no message is open, a new text or binary frame when one is. The close row is one
// byte over the limit, as 2 bytes of code and 124 of reason make 126.
TEST(WsFrameHeader, ViolationsAreFoundFromTheFirstBytes) {
  const struct {
    std::string bytes;
    bool in_message;
    std::string_view fault;
  } cases[] = {
      {Encode({.opcode = 0x1, .payload = "{}", .masked = true}), false,
       "masked frame from the server"},
      {Encode({.rsv = 4, .opcode = 0x1}), false, "reserved bits set"},
      {Encode({.rsv = 1, .opcode = 0x2}), false, "reserved bits set"},
      {Encode({.opcode = 0x3}), false, "undefined opcode"},
      {Encode({.opcode = 0x7}), false, "undefined opcode"},
      {Encode({.opcode = 0xB}), false, "undefined opcode"},
      {Encode({.opcode = 0xF}), false, "undefined opcode"},
      {Encode({.opcode = 0x9, .payload = std::string(126, 'p')}), false,
       "control frame longer than 125 bytes"},
      {Encode({.opcode = 0x8, .payload = CloseBody(1000, std::string(124, 'r'))}), false,
       "control frame longer than 125 bytes"},
      {Encode({.fin = false, .opcode = 0x9, .payload = "p"}), false, "fragmented control frame"},
      {Encode({.fin = false, .opcode = 0x8}), true, "fragmented control frame"},
      {Encode({.opcode = 0x0, .payload = "x"}), false, "continuation frame without a start"},
      {Encode({.opcode = 0x2, .payload = "b"}), true, "new message inside a fragmented one"},
      {Encode({.opcode = 0x1, .payload = "b"}), true, "new message inside a fragmented one"},
      // Cut after two bytes: the violation does not wait for the rest of the header.
      {Encode({.rsv = 2, .opcode = 0x2, .length = 1ull << 20}).substr(0, 2), false,
       "reserved bits set"},
      {Encode({.opcode = 0x2, .payload = "x", .length = 1ull << 63}), false,
       "payload length with the top bit set"},
      {Encode({.opcode = 0x2, .length = ~0ull}), false, "payload length with the top bit set"},
  };
  for (const auto& c : cases) {
    const auto parsed = wsproto::ParseFrameHeader(c.bytes, c.in_message);
    const auto* bad = std::get_if<wsproto::Violation>(&parsed);
    ASSERT_NE(bad, nullptr) << c.fault;
    EXPECT_EQ(bad->fault, c.fault);
  }
}

// The key mixes bytes below and above 0x7f, so a sign-extended byte would show in the result.
TEST(WsFrameEncode, OneMaskedFinalFrameWithTheShortestLength) {
  const std::array<unsigned char, 4> key{0x01, 0x80, 0xfe, 0x7f};
  // The sizes lie on both sides of each change of length form: 125 and 126, 65535 and 65536.
  for (std::size_t size :
       std::initializer_list<std::size_t>{0, 1, 125, 126, 65535, 65536, 200000}) {
    std::string payload(size, '\0');
    // The product is cut to a byte. Since 7 is odd, 256 consecutive positions give every byte
    // value once.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    std::string frame = "kept";  // encoding appends
    wsproto::EncodeFrame(wsproto::Opcode::kBinary, payload, key, frame);
    ASSERT_EQ(frame.substr(0, 4), "kept");
    // Splitting starts behind the four bytes that were there before; one frame found means nothing
    // trails it.
    const auto frames = support::SplitFrames(frame.substr(4));
    ASSERT_EQ(frames.size(), 1u) << size;
    EXPECT_TRUE(frames[0].fin && frames[0].masked);
    EXPECT_EQ(frames[0].rsv, 0);
    EXPECT_EQ(frames[0].opcode, 0x2);
    EXPECT_EQ(frames[0].payload, payload);
    // The header is counted without the masking key. A payload of 126 gives 4 for the kept text, 4
    // for the header, 4 for the key and 126, so 138 bytes.
    const std::size_t header = size < 126 ? 2 : size <= 65535 ? 4 : 10;
    EXPECT_EQ(frame.size(), 4 + header + 4 + size) << size;
    EXPECT_EQ(frame.substr(4 + header, 4), std::string(key.begin(), key.end()));
  }
}

// An empty body is valid and yields kNoStatus, while a single byte cannot hold a code and is a
// violation. The longest reason is 123 bytes, which with the code fills the 125 a control frame
// may carry.
TEST(WsFrameClose, CodeAndReasonOrTheFault) {
  // In a row with code 0, reason holds the expected fault text instead of a close reason.
  const struct {
    std::string payload;
    std::uint16_t code;  // 0: a violation
    std::string reason;
  } cases[] = {
      {"", wsproto::kNoStatus, ""},
      {CloseBody(1000, ""), 1000, ""},
      {"\x03\xe9going away", 1001, "going away"},
      {CloseBody(1003, "\xc3\xa9t\xc3\xa9"), 1003, "\xc3\xa9t\xc3\xa9"},
      {"\x03", 0, "close frame with a one-byte payload"},
      {CloseBody(1000, "a\xff"), 0, "close reason is not UTF-8"},
      {CloseBody(1000, "\xc0\xaf"), 0, "close reason is not UTF-8"},
      {CloseBody(1007, ""), 1007, ""},
      {CloseBody(1013, ""), 1013, ""},
      {CloseBody(3000, ""), 3000, ""},
      {CloseBody(4999, std::string(123, 'r')), 4999, std::string(123, 'r')},
  };
  // Pins the helper to literal bytes: 1001 is 0x03e9, high byte first. Otherwise a byte order
  // wrong in both CloseBody and ParseClose would cancel out in the rows built with it.
  EXPECT_EQ(CloseBody(1001, "going away"), "\x03\xe9going away");
  // Several of these sit just outside an accepted code: 999 below 1000, 1014 above 1013, 2999
  // below 3000 and 5000 above 4999. Because 0 is refused too, the table can use it as its mark for
  // a violation.
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{0, 999, 1004, 1005, 1006, 1014,
                                                                 1015, 2999, 5000, 65535}) {
    const auto parsed = wsproto::ParseClose(wsproto::CloseBody(code, ""));
    const auto* bad = std::get_if<wsproto::Violation>(&parsed);
    ASSERT_NE(bad, nullptr) << code;
    EXPECT_EQ(bad->fault, "invalid close code");
  }
  for (const auto& c : cases) {
    const auto parsed = wsproto::ParseClose(c.payload);
    if (c.code == 0) {
      const auto* bad = std::get_if<wsproto::Violation>(&parsed);
      ASSERT_NE(bad, nullptr) << c.reason;
      EXPECT_EQ(bad->fault, c.reason);
      continue;
    }
    const auto* close = std::get_if<wsproto::Close>(&parsed);
    ASSERT_NE(close, nullptr) << c.code;
    EXPECT_EQ(close->code, c.code);
    EXPECT_EQ(close->reason, c.reason);
  }
}

}  // namespace frame_test
}  // namespace
