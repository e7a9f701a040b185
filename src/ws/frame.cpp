#include "ws/frame.hpp"

#include "text/utf8.hpp"

namespace wsproto {

namespace {

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

std::variant<FrameHeader, NeedMore, Violation> ParseFrameHeader(std::string_view bytes,
                                                                bool in_message) {
  if (bytes.size() < 2) return NeedMore{2};
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const unsigned op = b0 & 0x0F;
  // The low seven bits are the length itself up to 125; 126 and 127 are markers, replaced below by
  // the extended length.
  FrameHeader h{
      .fin = (b0 & 0x80) != 0, .opcode = static_cast<Opcode>(op), .size = 2, .payload = b1 & 0x7Fu};
  // Each test only needs the first two bytes, so a violation is found before waiting for more.
  if ((b0 & 0x70) != 0) return Violation{"reserved bits set"};
  if (op > 0xA || (op > 0x2 && op < 0x8)) return Violation{"undefined opcode"};
  if ((b1 & 0x80) != 0) return Violation{"masked frame from the server"};
  if (IsControl(h.opcode)) {
    if (!h.fin) return Violation{"fragmented control frame"};
    if (h.payload > 125) return Violation{"control frame longer than 125 bytes"};
  } else if (h.opcode == Opcode::kContinuation && !in_message) {
    return Violation{"continuation frame without a start"};
  } else if (h.opcode != Opcode::kContinuation && in_message) {
    return Violation{"new message inside a fragmented one"};
  }
  // With 0x82 0x7E 0x01 0x00 the marker 126 makes the header 4 bytes and the payload 256; with
  // only the first two bytes there, the answer is NeedMore{4}.
  if (h.payload >= 126) {
    h.size = h.payload == 126 ? 4 : 10;
    if (bytes.size() < h.size) return NeedMore{h.size};
    h.payload = BigEndian(bytes.substr(2, h.size - 2));
    if (h.payload >> 63 != 0) return Violation{"payload length with the top bit set"};
  }
  return h;
}

// The payload must not point into out, whose storage the resize may move.
void EncodeFrame(Opcode op, std::string_view payload, std::array<unsigned char, 4> key,
                 std::string& out) {
  const std::uint64_t size = payload.size();
  // The shortest form is chosen: 125 adds no length bytes, 126 and 65535 add two, 65536 adds
  // eight.
  const std::size_t length_bytes = size < 126 ? 0 : size <= 0xFFFF ? 2 : 8;
  const std::size_t start = out.size();
  out.resize(start + 2 + length_bytes + key.size() + payload.size());
  char* p = out.data() + start;
  *p++ = static_cast<char>(0x80 | static_cast<unsigned>(op));
  *p++ = static_cast<char>(0x80 | (length_bytes == 0 ? size : length_bytes == 2 ? 126 : 127));
  // Highest byte first: a size of 300 is written as 0x01 0x2C.
  for (std::size_t i = length_bytes; i-- > 0;) *p++ = static_cast<char>(size >> (8 * i));
  for (unsigned char k : key) *p++ = static_cast<char>(k);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    p[i] = static_cast<char>(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
  }
}

std::variant<Close, Violation> ParseClose(std::string_view payload) {
  if (payload.empty()) return Close{};
  if (payload.size() == 1) return Violation{"close frame with a one-byte payload"};
  const Close close{.code = static_cast<std::uint16_t>(BigEndian(payload.substr(0, 2))),
                    .reason = payload.substr(2)};
  // 1005 is refused here, so kNoStatus in a result can only mean an empty payload.
  if (!ValidCloseCode(close.code)) return Violation{"invalid close code"};
  if (!utf8::IsValid(close.reason)) return Violation{"close reason is not UTF-8"};
  return close;
}

bool ValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// The code goes first in network order, 1002 as 0x03 0xEA. The reason has to fit in 123 bytes,
// since a control frame carries at most 125.
std::string CloseBody(std::uint16_t code, std::string_view reason) {
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  body.append(reason);
  return body;
}

}  // namespace wsproto
