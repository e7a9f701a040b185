#pragma once
// Frames as a server writes them, valid or not, for test peers and the codec's tests.

#include <cstdint>
#include <optional>
#include <string>

namespace support {

/// A frame as a server writes it; fields left alone give a valid unmasked text frame.
struct Frame {
  bool fin = true;                        ///< FIN bit.
  std::uint8_t rsv = 0;                   ///< RSV1-3, in the low three bits.
  std::uint8_t opcode = 0x1;              ///< Any 4-bit value.
  std::string payload{};                  ///< Sent as is (masked when `masked`).
  bool masked = false;                    ///< Masks the payload with a fixed key.
  std::optional<std::uint64_t> length{};  ///< The declared length; default payload.size().
};

/// The wire bytes of `frame`.
std::string Encode(const Frame& frame);

}  // namespace support
