#pragma once
// Console output: every print goes out whole, in one write(2), the moment it is made.

#include <string_view>

namespace console {

/// Writes `text` to standard output in one write(2), completing a short write and retrying an
/// interrupted one; a failure is ignored and the rest of the text is lost.
void Print(std::string_view text);

/// Print to the descriptor `fd` instead of standard output.
void PrintTo(int fd, std::string_view text);

}  // namespace console
