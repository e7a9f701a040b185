/*
 * Decodes WebSocket frames from raw bytes: one function parses the front frame and reports its
 * length, the other repeats that until no whole frame is left.
 */
#include "support/client_frames.hpp"

namespace support {

std::optional<std::pair<ClientFrame, std::size_t>> TakeFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  ClientFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.rsv = (b0 >> 4) & 0x7;
  f.opcode = b0 & 0xF;
  f.masked = (b1 & 0x80) != 0;
  std::uint64_t size = b1 & 0x7F;
  std::size_t at = 2;
  // Length 126 means two more length bytes and 127 means eight, highest byte first: 126, 0x01,
  // 0x00 gives 256.
  if (size >= 126) {
    const std::size_t n = size == 126 ? 2 : 8;
    if (bytes.size() < at + n) return std::nullopt;
    size = 0;
    for (std::size_t i = 0; i < n; ++i)
      size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += n;
  }
  if (f.masked) {
    if (bytes.size() < at + 4) return std::nullopt;
    f.key = std::string(bytes.substr(at, 4));
    at += 4;
  }
  // Compared this way round, a declared length near 2^64 cannot overflow.
  if (bytes.size() - at < size) return std::nullopt;
  f.payload = std::string(bytes.substr(at, size));
  // The key repeats every four bytes. An unmasked frame has an empty key, so f.masked must be
  // tested before indexing it.
  for (std::size_t i = 0; f.masked && i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
  return std::pair{std::move(f), at + static_cast<std::size_t>(size)};
}

std::vector<ClientFrame> SplitFrames(std::string_view bytes, std::string_view* rest) {
  std::vector<ClientFrame> frames;
  // Each frame takes at least two bytes, so the loop ends.
  while (auto taken = TakeFrame(bytes)) {
    frames.push_back(std::move(taken->first));
    bytes.remove_prefix(taken->second);
  }
  if (rest != nullptr) *rest = bytes;
  return frames;
}

}  // namespace support
