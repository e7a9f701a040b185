#pragma once
// The WebSocket frame codec (RFC 6455 section 5), on bytes alone: what a server's frame header
// says or why it breaks the protocol, a client's masked frame, and close payloads. No I/O.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace wsproto {

/// The frame opcodes that RFC 6455 defines.
enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

/// The status code of a close frame that carries none.
inline constexpr std::uint16_t kNoStatus = 1005;
/// The status code of the close frame sent when the peer breaks the protocol.
inline constexpr std::uint16_t kProtocolError = 1002;

/// A well-formed server frame header.
struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  std::size_t size = 2;       ///< Bytes of the header itself: 2, 4 or 10.
  std::uint64_t payload = 0;  ///< Bytes of payload behind it, as declared.
};

/// The header is cut: at least `bytes` bytes in all are needed to tell more.
struct NeedMore {
  std::size_t bytes;
};

/// The peer broke the protocol; `fault` says how, in a few words.
struct Violation {
  std::string_view fault;
};

/// Reads the header of a frame from a server at the front of `bytes`. `in_message` is true while
/// a fragmented data message is under way (a continuation is due, a new message is not).
std::variant<FrameHeader, NeedMore, Violation> ParseFrameHeader(std::string_view bytes,
                                                                bool in_message);

/// True for close, ping and pong.
constexpr bool IsControl(Opcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

/// Appends to `out` one final client frame of `op` carrying `payload`, masked with `key`.
void EncodeFrame(Opcode op, std::string_view payload, std::array<unsigned char, 4> key,
                 std::string& out);

/// The status code and reason of a close frame.
struct Close {
  std::uint16_t code = kNoStatus;  ///< kNoStatus when the frame carries none.
  std::string_view reason;         ///< Points into the payload it was read from.
};

/// Reads a close frame's payload; a one-byte payload, a code RFC 6455 does not allow on the wire
/// and a reason that is not UTF-8 break the protocol.
std::variant<Close, Violation> ParseClose(std::string_view payload);

/// Codes a close frame may carry: 1000-1003, 1007-1013 and 3000-4999.
bool ValidCloseCode(std::uint16_t code);

/// The payload of a close frame with `code` and `reason`.
std::string CloseBody(std::uint16_t code, std::string_view reason);

}  // namespace wsproto
