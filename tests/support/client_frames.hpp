#pragma once
// Frames as a client writes them, read back by test peers, fuzz targets and tests.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

/// One frame as the client sent it.
struct ClientFrame {
  bool fin = false;
  std::uint8_t rsv = 0;  ///< RSV1-3 in the low three bits.
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string key;      ///< The four masking bytes, when masked.
  std::string payload;  ///< Unmasked.
};

/// The frame at the front of `bytes` and the number of bytes it takes; nullopt while `bytes`
/// holds only part of it.
std::optional<std::pair<ClientFrame, std::size_t>> TakeFrame(std::string_view bytes);

/// Every whole frame of `bytes`, in order. A cut frame at the end is left out; `rest`, when
/// given, receives its bytes.
std::vector<ClientFrame> SplitFrames(std::string_view bytes, std::string_view* rest = nullptr);

}  // namespace support
