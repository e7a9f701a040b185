#pragma once
// Console output: every print goes out whole the moment it is made, with no buffer in between.

#include <string_view>

namespace console {

/// The exit status once standard output has no reader: what a shell shows for a program that a
/// closed pipe ended (128 + SIGPIPE), as `set -o pipefail` and PIPESTATUS see it.
inline constexpr int kReaderGone = 141;

/// Writes `text` to standard output: one write(2) as a rule, further ones only for what a short
/// write left, after an interrupted one, or once a non-blocking descriptor has room again. When
/// the reader is gone (EPIPE), the process ends at once with kReaderGone, a terminal hidden by
/// EchoOff restored first; any other failure is ignored and the rest of the text is lost.
void Print(std::string_view text);

/// Print to the descriptor `fd` instead of standard output; every failure is ignored.
void PrintTo(int fd, std::string_view text);

}  // namespace console
