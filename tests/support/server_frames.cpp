/*
 * Builds the bytes of one WebSocket frame: flags and opcode, length, optional mask key, payload.
 * Nothing is checked, so a declared length may differ from the payload that follows.
 */
#include "support/server_frames.hpp"

namespace support {

std::string Encode(const Frame& frame) {
  std::string out;
  out.push_back(
      static_cast<char>((frame.fin ? 0x80 : 0) | ((frame.rsv & 0x7) << 4) | (frame.opcode & 0xF)));
  const std::uint64_t size = frame.length.value_or(frame.payload.size());
  const std::uint64_t mask_bit = frame.masked ? 0x80 : 0;
  // Below 126 the size fits the second byte; 126 announces two more bytes and 127 eight, high byte
  // first. A size of 300 goes out as 126, 0x01, 0x2C.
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

}  // namespace support
