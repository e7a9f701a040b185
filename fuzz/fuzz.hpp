#pragma once
// Fuzz targets over every parser that reads outside input. Each target is a plain function in
// one library, so that the same code runs under libFuzzer (one executable per target, see
// entry.cpp) and in the test suite, which replays the committed corpus through it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

/// One fuzz input; returns 0 (libFuzzer's "keep going"). A broken invariant aborts.
using Target = int (*)(const std::uint8_t* data, std::size_t size);

/// Frames as the service would send them, read message by message.
int FrameReader(const std::uint8_t* data, std::size_t size);
/// A message decoded as a Response; decoded texts written back through MarshalRequest.
int ParseResponse(const std::uint8_t* data, std::size_t size);
/// Console input read answer by answer.
int AnswerReader(const std::uint8_t* data, std::size_t size);
/// HTTPS_PROXY values and NO_PROXY lists.
int ProxyEnv(const std::uint8_t* data, std::size_t size);
/// The answer to the WebSocket opening handshake, then the frames behind it.
int Handshake(const std::uint8_t* data, std::size_t size);
/// A proxy's answers to CONNECT or to the SOCKS5 exchange.
int Tunnel(const std::uint8_t* data, std::size_t size);

/// A named target, as the replay test and the fuzz build know it.
struct NamedTarget {
  std::string_view name;  ///< The folder of its corpus under fuzz/corpus/.
  Target run;             ///< The entry point.
};

/// Every target.
inline constexpr NamedTarget kTargets[] = {
    {"frame_reader", FrameReader},   {"parse_response", ParseResponse},
    {"answer_reader", AnswerReader}, {"proxy_env", ProxyEnv},
    {"handshake", Handshake},        {"tunnel", Tunnel},
};

/// Reports a broken invariant and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::fuzz::Broken(#cond, __FILE__, __LINE__))
